#include "tools/program/run/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tools/testing/recording-logger/recording_logger.hpp"

namespace tools::program {
namespace {

using namespace std::chrono_literals;

// Sends sig to this process once Run has put its handler in place: on a busy
// machine a fixed pause alone can let the signal's default action end the
// test program.
void KillWhenHandled(int sig) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    if (sa.sa_handler != SIG_DFL) break;
  }
  ::kill(::getpid(), sig);
}

// Waits for the context passed in; used as a stand-in for a serving task.
void WaitFor(const tools::Context& ctx) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  ctx.Wait(cv, lock, [] { return false; });
}

// A one-way flag a thread can wait for, within a bound only a fault reaches.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds within = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct RunOutcome {
  int rc = -1;
  std::string out;               // what run wrote to standard output
  bool signalled_first = false;  // the signal went out before run returned
};

// Runs ext as the program does and sends it sig once it serves, then calls
// then (further signals, say) on the signalling thread. With starters, the run
// serves once the last of them has run (its signal handler is in place before
// the first). Without starters nothing tells when the run listens, and an
// earlier run of this process may hold the handler already: sig goes out
// again each second until run returns (a stopping run swallows the repeats).
RunOutcome RunUntilSignalled(Extensions ext, int sig, std::function<void()> then = {}) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool serving = false, returned = false;
  };
  auto shared = std::make_shared<Shared>();
  const bool has_starters = !ext.starts.empty();
  if (has_starters) {
    ext.starts.push_back([shared](const tools::Context&, tools::lifecycle::Group&,
                                  tools::di::Container&, tools::lifecycle::Terminator&) {
      std::lock_guard lock(shared->mu);
      shared->serving = true;
      shared->cv.notify_all();
    });
  }
  std::atomic<bool> sent = false;
  std::thread signaller([&] {
    std::unique_lock lock(shared->mu);
    if (has_starters) {
      if (!shared->cv.wait_for(lock, 30s, [&] { return shared->serving || shared->returned; }))
        ADD_FAILURE() << "the run never served";
    }
    while (!shared->returned) {
      lock.unlock();
      sent = true;
      KillWhenHandled(sig);
      if (then) std::exchange(then, nullptr)();
      lock.lock();
      if (has_starters) {
        if (!shared->cv.wait_for(lock, 30s, [&] { return shared->returned; }))
          ADD_FAILURE() << "the run did not stop on the signal";
      } else {
        shared->cv.wait_for(lock, 1s, [&] { return shared->returned; });
      }
    }
  });
  RunOutcome outcome;
  ::testing::internal::CaptureStdout();
  outcome.rc = tools::program::Run(ext);
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.signalled_first = sent.load();
  {
    std::lock_guard lock(shared->mu);
    shared->returned = true;
    shared->cv.notify_all();
  }
  signaller.join();
  return outcome;
}

TEST(Run, FailingTaskStartsAnOrderlyStopAndExitsOne) {
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  // Run waits for the group's tasks only within a bound; the test waits too,
  // since the task writes into this frame.
  auto server_done = std::make_shared<std::atomic<bool>>(false);
  Extensions ext;
  ext.starts.push_back([&](const tools::Context& ctx, tools::lifecycle::Group& group,
                           tools::di::Container&, tools::lifecycle::Terminator& term) {
    group.Go([ctx, &note, server_done]() -> tools::Status {
      WaitFor(ctx);
      note("server task saw stop");
      server_done->store(true);
      return tools::Fail("http: Server closed");
    });
    term.Register("httpServer", 2, 10s, [&](const tools::Context& hctx) {
      note(hctx.Done() ? "http hook on ended context" : "http hook");
    });
  });
  ext.starts.push_back([&](const tools::Context&, tools::lifecycle::Group& group,
                           tools::di::Container&, tools::lifecycle::Terminator& term) {
    group.Go([]() -> tools::Status {
      return tools::Fail("cmd - registerService HealthCheck failed: please, check back_url");
    });
    term.Register("serviceRegistry", 1, 10s, [&](const tools::Context&) { note("registry hook"); });
  });
  ::testing::internal::CaptureStdout();
  int rc = tools::program::Run(ext);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find(fmt::format("Running with {} CPUs\n", NumCPU())), std::string::npos) << out;
  for (int i = 0; i < 1000 && !server_done->load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(server_done->load()) << "the serving task never saw the stop";
  std::lock_guard lock(mu);
  ASSERT_GE(events.size(), 2u);
  auto reg = std::find(events.begin(), events.end(), "registry hook");
  auto http = std::find(events.begin(), events.end(), "http hook");
  ASSERT_NE(reg, events.end());
  ASSERT_NE(http, events.end());
  EXPECT_LT(reg, http);
}

// A start whose task gets no thread (Group::Go throws what a thread start
// throws on a loaded machine): the failure is logged, the starts before it
// stop in order and the run ends with status 1; the exception does not end
// the process, and the starts after it do not run.
TEST(Run, AStartWithoutAThreadStopsTheRunInOrderAndExitsOne) {
  auto log = std::make_shared<tools::testing::RecordingLogger>(tools::logging::Level::kInfo);
  auto server_done = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> hook_ran = false, later_start_ran = false;
  Extensions ext;
  ext.terminator_logger = log;
  ext.starts.push_back([&](const tools::Context& ctx, tools::lifecycle::Group& group,
                           tools::di::Container&, tools::lifecycle::Terminator& term) {
    group.Go([ctx, server_done]() -> tools::Status {
      WaitFor(ctx);
      server_done->store(true);
      return tools::Fail("http: Server closed");
    });
    term.Register("httpServer", 1, 10s, [&](const tools::Context&) { hook_ran = true; });
  });
  ext.starts.push_back([](const tools::Context&, tools::lifecycle::Group&, tools::di::Container&,
                          tools::lifecycle::Terminator&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ext.starts.push_back([&](const tools::Context&, tools::lifecycle::Group&, tools::di::Container&,
                           tools::lifecycle::Terminator&) { later_start_ran = true; });
  ::testing::internal::CaptureStdout();
  int rc = -1;
  EXPECT_NO_THROW(rc = tools::program::Run(ext));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(hook_ran);
  EXPECT_FALSE(later_start_ran);
  for (int i = 0; i < 1000 && !server_done->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(server_done->load()) << "the serving task never saw the stop";
  const auto errors = log->At(tools::logging::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "cmd - Run start failed: " +
                std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

TEST(Run, SignalStopsItWithStatusZero) {
  std::atomic<bool> hook_ran = false;
  Extensions ext;
  ext.starts.push_back([&](const tools::Context& ctx, tools::lifecycle::Group& group,
                           tools::di::Container&, tools::lifecycle::Terminator& term) {
    // A server reports its own closing as a failure; that must not count.
    group.Go([ctx]() -> tools::Status {
      WaitFor(ctx);
      return tools::Fail("http: Server closed");
    });
    term.Register("httpServer", 2, 10s, [&](const tools::Context&) { hook_ran = true; });
  });
  auto run = RunUntilSignalled(ext, SIGTERM);
  EXPECT_EQ(run.rc, 0);
  EXPECT_TRUE(hook_ran);
}

TEST(Run, WaitsForItsTasksAfterTheHooksWithinABound) {
  // The serving task writes its closing line a moment after its hook has
  // stopped it; run returns only once it is written. A task that never ends
  // holds run only for a short while.
  auto closing_line = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<Event>();
  tools::Context never = tools::Context::Background();
  Extensions ext;
  ext.starts.push_back([&](const tools::Context&, tools::lifecycle::Group& group,
                           tools::di::Container&, tools::lifecycle::Terminator& term) {
    group.Go([stopped, closing_line]() -> tools::Status {
      EXPECT_TRUE(stopped->Wait()) << "the hook never stopped the task";
      std::this_thread::sleep_for(300ms);  // the moment it takes to close
      closing_line->store(true);
      return tools::Fail("http: Server closed");
    });
    group.Go([never]() -> tools::Status {
      WaitFor(never);
      return {};
    });
    term.Register("httpServer", 2, 10s, [stopped](const tools::Context&) { stopped->Set(); });
  });
  auto start = std::chrono::steady_clock::now();
  auto run = RunUntilSignalled(ext, SIGTERM);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.rc, 0);
  EXPECT_TRUE(closing_line->load()) << "run returned before its task wrote its closing line";
  EXPECT_LT(took, 20s) << "a task that never ends held run";
}

TEST(Run, SecondSignalDoesNotCutTheShutdownShort) {
  Event hook_started, second_sent;
  std::atomic<bool> hook_finished = false;
  Extensions ext;
  ext.starts.push_back([&](const tools::Context&, tools::lifecycle::Group&, tools::di::Container&,
                           tools::lifecycle::Terminator& term) {
    term.Register("serviceRegistry", 1, 10s, [&](const tools::Context&) {
      hook_started.Set();
      // The hook is still at work when the next signals come.
      EXPECT_TRUE(second_sent.Wait());
      hook_finished = true;
    });
  });
  auto run = RunUntilSignalled(ext, SIGINT, [&] {
    ASSERT_TRUE(hook_started.Wait()) << "the first signal started no shutdown";
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGTERM);
    second_sent.Set();
  });
  EXPECT_EQ(run.rc, 0);
  EXPECT_TRUE(hook_finished);
}

TEST(Run, WithoutStartersHoldsUntilSignalled) {
  auto run = RunUntilSignalled(Extensions{}, SIGINT);
  EXPECT_EQ(run.rc, 0);
  EXPECT_TRUE(run.signalled_first) << "run returned before it was told to stop";
}

}  // namespace
}  // namespace tools::program
