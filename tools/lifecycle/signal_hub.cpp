#include "tools/lifecycle/signal_hub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/core/no_destroy.hpp"

namespace tools::lifecycle::signals {

namespace {

std::atomic<int> g_signal_pipe{-1};

extern "C" void OnTerminationSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    ssize_t r = ::write(fd, &b, 1);
    (void)r;
  }
  errno = saved;
}

// Routes SIGINT and SIGTERM to the live terminators. The handler only writes
// the signal number to a pipe; a watcher thread reads it and calls the
// subscribers outside the handler. While nobody subscribes, the previous
// dispositions are in force again.
class SignalHub {
 public:
  // Never destroyed: the pipe's write end is read by the signal handler.
  static SignalHub& Instance() {
    static NoDestroy<SignalHub> hub;
    return hub.Get();
  }

  int Subscribe(std::function<void(int)> cb) {
    std::lock_guard life(life_mu_);
    std::lock_guard lock(mu_);
    if (subs_.empty()) Install();
    int id = next_id_++;
    subs_.emplace(id, std::move(cb));
    return id;
  }

  // The last subscriber to leave stops the watcher and joins it.
  void Unsubscribe(int id) {
    std::lock_guard life(life_mu_);
    std::thread watcher;
    {
      std::lock_guard lock(mu_);
      subs_.erase(id);
      if (!subs_.empty()) return;
      Restore();
      watcher = std::move(watcher_);
    }
    if (!watcher.joinable()) return;
    // Signal numbers are never 0: a 0 byte tells the watcher to return.
    unsigned char stop = 0;
    while (::write(g_signal_pipe.load(), &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    }
    watcher.join();
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};

  void Install() {
    if (read_fd_ < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return;
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
      read_fd_ = fds[0];
      g_signal_pipe.store(fds[1]);
    }
    // The watcher runs while anyone subscribes; it only wakes for signals.
    watcher_ = std::thread([this] { Watch(); });
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction sa {};
      sa.sa_handler = OnTerminationSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(kSignals[i], &sa, &old_[i]);
    }
  }

  void Restore() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &old_[i], nullptr);
  }

  void Watch() {
    while (true) {
      unsigned char b = 0;
      ssize_t r = ::read(read_fd_, &b, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || b == 0) return;
      std::vector<std::function<void(int)>> cbs;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, cb] : subs_) cbs.push_back(cb);
      }
      for (auto& cb : cbs) cb(b);
    }
  }

  // Held by Subscribe and Unsubscribe throughout, so that a watcher is
  // joined before the next one starts; mu_ guards the subscribers, which the
  // watcher reads.
  std::mutex life_mu_;
  std::mutex mu_;
  std::map<int, std::function<void(int)>> subs_;
  std::thread watcher_;
  int next_id_ = 1;
  int read_fd_ = -1;
  struct sigaction old_[2]{};
};

}  // namespace

int Subscribe(std::function<void(int)> cb) {
  return SignalHub::Instance().Subscribe(std::move(cb));
}

void Unsubscribe(int id) {
  SignalHub::Instance().Unsubscribe(id);
}

}  // namespace tools::lifecycle::signals
