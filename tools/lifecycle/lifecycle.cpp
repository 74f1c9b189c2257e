#include "tools/lifecycle/lifecycle.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <map>
#include <memory>
#include <thread>

#include "tools/logging/line_text.hpp"

namespace tools::lifecycle {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- formatting -------------------------------------------------------------------

std::string QuoteText(std::string_view s) {
  std::string out;
  logging::AppendQuoted(out, s);
  return out;
}

// ---- signals ------------------------------------------------------------------------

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
    alignas(SignalHub) static unsigned char storage[sizeof(SignalHub)];
    static SignalHub* hub = std::construct_at(reinterpret_cast<SignalHub*>(storage));
    return *hub;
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

// ---- terminator -----------------------------------------------------------------------

struct Hook {
  std::string name;
  int order;
  std::chrono::nanoseconds bound;
  HookFunc fn;
};

// A hook's thread and the end of the hook's context.
struct HookThread {
  std::thread thread;
  CancelFunc cancel;
};

struct Terminator::State {
  Context ctx;
  CancelFunc cancel;
  std::mutex mu;
  std::vector<Hook> hooks;
  std::shared_ptr<const logging::Logger> logger;
  int subscription = 0;
  // Hooks that overran their bound (or the total one) and still run: the
  // terminator ends their contexts and joins them when it goes.
  std::vector<HookThread> overran;
};

namespace {

std::shared_ptr<const logging::Logger> StdLogPtr() {
  // The standard log lives for the whole process; nothing to own.
  return std::shared_ptr<const logging::Logger>(&logging::StdLog(), [](const logging::Logger*) {});
}

std::string HookText(const Hook& h) {
  bool blank = std::all_of(h.name.begin(), h.name.end(),
                           [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) return fmt::format("nameless component (order: {})", h.order);
  return fmt::format("component: {} (order: {})", QuoteText(h.name), h.order);
}

// The outcome of one hook run, shared with the hook's thread, which may
// outlive the wait when the hook overruns its bound (the terminator then
// keeps the thread).
struct HookRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> panic;
  Clock::time_point finished;
};

}  // namespace

std::unique_ptr<Terminator> Terminator::New(const Context& parent) {
  auto state = std::make_shared<State>();
  auto [ctx, cancel] = parent.WithCancel();
  state->ctx = ctx;
  state->cancel = cancel;
  state->logger = StdLogPtr();
  std::weak_ptr<State> weak = state;
  state->subscription = SignalHub::Instance().Subscribe([weak](int) {
    // The first signal ends the context; later ones change nothing.
    if (auto s = weak.lock()) s->cancel();
  });
  return std::make_unique<Terminator>(Private{}, std::move(state));
}

Terminator::~Terminator() {
  SignalHub::Instance().Unsubscribe(state_->subscription);
  state_->cancel();
  std::vector<HookThread> overran;
  {
    std::lock_guard lock(state_->mu);
    overran.swap(state_->overran);
  }
  for (auto& h : overran) h.cancel();
  for (auto& h : overran) h.thread.join();
}

const Context& Terminator::Ctx() const {
  return state_->ctx;
}

void Terminator::SetLogger(std::shared_ptr<const logging::Logger> logger) {
  std::lock_guard lock(state_->mu);
  state_->logger = logger ? std::move(logger) : StdLogPtr();
}

void Terminator::Register(std::string name, int order, std::chrono::nanoseconds bound,
                          HookFunc hook) {
  if (bound <= 0ns) bound = 60s;
  std::lock_guard lock(state_->mu);
  state_->hooks.push_back(Hook{std::move(name), order, bound, std::move(hook)});
}

void Terminator::Terminate() {
  state_->cancel();
}

Status Terminator::Wait(const Context& ctx, std::chrono::nanoseconds total) {
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    ctx.Wait(cv, lock, [] { return false; });
  }
  const auto deadline = Clock::now() + total;

  std::vector<Hook> hooks;
  std::shared_ptr<const logging::Logger> logger;
  {
    std::lock_guard lock(state_->mu);
    hooks = state_->hooks;
    logger = state_->logger;
  }
  // The terminator's own lines are plain printf-style lines of the logger it
  // was given: they belong to no request or span, so they carry no context.
  const Context bg = Context::Background();
  std::stable_sort(hooks.begin(), hooks.end(),
                   [](const Hook& a, const Hook& b) { return a.order < b.order; });

  for (std::size_t i = 0; i < hooks.size();) {
    std::size_t j = i;
    while (j < hooks.size() && hooks[j].order == hooks[i].order) ++j;

    // One condition variable for the whole order so that the wait below wakes
    // for whichever hook finishes first.
    auto wake = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    struct Pending {
      const Hook* hook;
      std::shared_ptr<HookRun> run;
      Clock::time_point start, until;
      HookThread thread;
    };
    std::vector<Pending> pending;
    // A hook still running when the wait gives up on it stays with the
    // terminator.
    auto keep = [this](HookThread t) {
      std::lock_guard lock(state_->mu);
      state_->overran.push_back(std::move(t));
    };
    for (std::size_t k = i; k < j; ++k) {
      const Hook& h = hooks[k];
      auto run = std::make_shared<HookRun>();
      auto start = Clock::now();
      // A fresh context: the run context has ended by now.
      auto [hctx, hcancel] = Context::Background().WithTimeout(h.bound);
      std::thread thread([fn = h.fn, hctx, hcancel, run, wake] {
        std::optional<std::string> panic;
        try {
          fn(hctx);
        } catch (const std::exception& e) {
          panic = e.what();
        } catch (...) {
          panic = "unknown exception";
        }
        hcancel();
        {
          std::lock_guard lock(wake->first);
          run->done = true;
          run->panic = std::move(panic);
          run->finished = Clock::now();
        }
        wake->second.notify_all();
      });
      pending.push_back({&h, run, start, start + h.bound, HookThread{std::move(thread), hcancel}});
    }

    std::unique_lock lock(wake->first);
    while (!pending.empty()) {
      auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        const Hook& h = *it->hook;
        if (it->run->done) {
          auto took =
              std::chrono::duration_cast<std::chrono::nanoseconds>(it->run->finished - it->start);
          if (it->run->panic) {
            logger->InfofWithCtx(bg, "registered hook panicked after {} for {}, recovered: {}",
                                 FormatDuration(took), HookText(h), *it->run->panic);
          } else {
            logger->InfofWithCtx(
                bg, "registered hook finished termination in {} (out of maximum {}) for {}",
                FormatDuration(took), FormatDuration(h.bound), HookText(h));
          }
          // It has returned: the join waits only for its thread to end.
          lock.unlock();
          it->thread.thread.join();
          lock.lock();
          it = pending.erase(it);
        } else if (now >= it->until) {
          logger->InfofWithCtx(bg, "registered hook timed out after {} for {}",
                               FormatDuration(h.bound), HookText(h));
          keep(std::move(it->thread));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      if (pending.empty()) break;
      if (now >= deadline) {
        for (auto& p : pending) keep(std::move(p.thread));
        return Fail("termination timed out after " + FormatDuration(total));
      }
      auto until = deadline;
      for (const auto& p : pending) until = std::min(until, p.until);
      wake->second.wait_until(lock, until);
    }
    i = j;
  }
  return {};
}

// ---- task group ---------------------------------------------------------------------------

struct Group::State {
  Context parent;
  Context ctx;
  CancelFunc cancel;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  int running = 0;
  std::optional<Error> first;
  std::optional<Error> cause;
  // The tasks' threads, joined once they have all ended or when the group
  // goes.
  std::vector<std::thread> threads;

  // Joins every thread started so far; called once none is running.
  void JoinEnded() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu);
      ended.swap(threads);
    }
    for (auto& t : ended) t.join();
  }
};

std::unique_ptr<Group> Group::New(const Context& parent) {
  auto state = std::make_shared<State>();
  auto [ctx, cancel] = parent.WithCancel();
  state->parent = parent;
  state->ctx = ctx;
  state->cancel = cancel;
  return std::make_unique<Group>(Private{}, std::move(state));
}

// Dropping the group ends its context and waits for its tasks: a task that
// watches the context returns at once.
Group::~Group() {
  state_->cancel();
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->running == 0; });
  }
  state_->JoinEnded();
}

const Context& Group::Ctx() const {
  return state_->ctx;
}

void Group::Go(std::function<Status()> task) {
  std::lock_guard lock(state_->mu);
  ++state_->running;
  // The thread sees the state by reference: the group outlives it.
  auto run = [state = state_.get(), task = std::move(task)] {
    // An exception must not leave the thread (it would end the process, and
    // Wait would never return): it fails the task like any error.
    Status st;
    try {
      st = task();
    } catch (const std::exception& e) {
      st = Fail(std::string("task failed: ") + e.what());
    } catch (...) {
      st = Fail("task failed: unknown exception");
    }
    bool cancel = false;
    {
      std::lock_guard lock(state->mu);
      if (!st && !state->first) {
        state->first = st.error();
        cancel = true;
        if (!state->parent.Done() && !state->ctx.Done()) state->cause = st.error();
      }
      --state->running;
    }
    if (cancel) state->cancel();
    state->cv.notify_all();
  };
  try {
    state_->threads.emplace_back(std::move(run));
  } catch (...) {
    --state_->running;
    throw;
  }
}

Status Group::Wait() {
  std::optional<Error> first;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->running == 0; });
    first = state_->first;
  }
  state_->JoinEnded();
  if (first) return std::unexpected(*first);
  return {};
}

bool Group::WaitEnded(const Context& ctx) {
  {
    std::unique_lock lock(state_->mu);
    if (!ctx.Wait(state_->cv, lock, [&] { return state_->running == 0; })) return false;
  }
  state_->JoinEnded();
  return true;
}

std::optional<Error> Group::FirstError() const {
  std::lock_guard lock(state_->mu);
  return state_->first;
}

std::optional<Error> Group::CancelCause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

}  // namespace tools::lifecycle
