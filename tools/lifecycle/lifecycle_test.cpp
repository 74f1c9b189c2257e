#include "tools/lifecycle/lifecycle.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tools/core/trace.hpp"
#include "tools/testing/threads/threads.hpp"

namespace tools::lifecycle {
namespace {

using namespace std::chrono_literals;

class RecordingLogger : public logging::Logger {
 public:
  void Log(const Context&, logging::Level level, std::string message) const override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(message)});
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.second);
    return out;
  }
  bool AllInfo() const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.first != logging::Level::kInfo) return false;
    return true;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::pair<logging::Level, std::string>> lines_;
};

// Replaces the duration inside a log line so lines can be compared whole.
std::string Mask(std::string s, const std::string& from, const std::string& to) {
  auto a = s.find(from);
  if (a == std::string::npos) return s;
  a += from.size();
  auto b = s.find(to, a);
  return s.substr(0, a) + "<d>" + s.substr(b);
}

TEST(FormatDuration, CompactUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {100ms, "100ms"},
      {1234567ns, "1.234567ms"},
      {10s, "10s"},
      {1000001us, "1.000001s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3723500ms, "1h2m3.5s"},
      {-5s, "-5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Terminator, RunsHooksByOrderWithEqualOrdersTogether) {
  auto term = Terminator::New(Context::Background());
  auto log = std::make_shared<RecordingLogger>();
  term->SetLogger(log);

  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  std::latch both_started(2);
  std::atomic<bool> hook_ctx_live = true;
  term->Register("httpServer", 2, 10s, [&](const Context&) { note("http"); });
  auto equal = [&](std::string name) {
    return [&, name](const Context& ctx) {
      hook_ctx_live = hook_ctx_live && !ctx.Done() && ctx.Deadline().has_value();
      note(name + " start");
      both_started.count_down();
      // Both hooks of order 1 must be running at once to get past here.
      bool together = false;
      for (int i = 0; i < 400 && !(together = both_started.try_wait()); ++i)
        std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(together);
      note(name + " end");
    };
  };
  term->Register("serviceRegistry", 1, 10s, equal("registry"));
  term->Register("", 1, 10s, equal("nameless"));

  auto [run_ctx, cancel] = term->Ctx().WithCancel();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    term->Terminate();
  });
  auto st = term->Wait(run_ctx, 30s);
  stopper.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(hook_ctx_live);

  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.back(), "http");
  auto msgs = log->Messages();
  ASSERT_EQ(msgs.size(), 3u);
  std::vector<std::string> masked;
  for (const auto& m : msgs) masked.push_back(Mask(m, "termination in ", " (out"));
  std::sort(masked.begin(), masked.begin() + 2);
  EXPECT_EQ(masked[0],
            "registered hook finished termination in <d> (out of maximum 10s) for component: "
            "\"serviceRegistry\" (order: 1)");
  EXPECT_EQ(masked[1],
            "registered hook finished termination in <d> (out of maximum 10s) for nameless "
            "component (order: 1)");
  EXPECT_EQ(masked[2],
            "registered hook finished termination in <d> (out of maximum 10s) for component: "
            "\"httpServer\" (order: 2)");
  EXPECT_TRUE(log->AllInfo());
  cancel();
}

TEST(Terminator, OverrunningAndPanickingHooks) {
  auto term = Terminator::New(Context::Background());
  auto log = std::make_shared<RecordingLogger>();
  term->SetLogger(log);
  auto slow_done = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> next_ran_while_slow = false;
  std::atomic<bool> saw_deadline = false;
  term->Register("slow", 1, 50ms, [slow_done, &saw_deadline](const Context& ctx) {
    // Ignores its context on purpose, but notices that it ended.
    std::this_thread::sleep_for(300ms);
    saw_deadline = ctx.Done();
    *slow_done = true;
  });
  term->Register("  ", 2, 1s, [](const Context&) { throw std::runtime_error("boom"); });
  term->Register("after", 3, 0s,
                 [&, slow_done](const Context&) { next_ran_while_slow = !*slow_done; });

  term->Terminate();
  auto st = term->Wait(term->Ctx(), 30s);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(next_ran_while_slow);

  auto msgs = log->Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "registered hook timed out after 50ms for component: \"slow\" (order: 1)");
  EXPECT_EQ(
      Mask(msgs[1], "panicked after ", " for"),
      "registered hook panicked after <d> for nameless component (order: 2), recovered: boom");
  // A bound that is not positive means a minute.
  EXPECT_EQ(
      Mask(msgs[2], "termination in ", " (out"),
      "registered hook finished termination in <d> (out of maximum 1m0s) for component: \"after\" "
      "(order: 3)");
  // The overrunning hook keeps running, sees its own context end, and is
  // joined when the terminator goes.
  term.reset();
  EXPECT_TRUE(*slow_done);
  EXPECT_TRUE(saw_deadline);
}

// A hook whose thread cannot be started (no thread, or no memory, to be had)
// runs on the waiting thread after a line that says why; every hook runs
// once, in its order, every thread started is joined, and the stop succeeds.
TEST(Terminator, AHookWhoseThreadCannotStartRunsOnTheWaitingThread) {
  for (const auto& c : tools::testing::StartFailures()) {
    SCOPED_TRACE(c.name);
    auto term = Terminator::New(Context::Background());
    // Counted once the process-wide signal watcher runs.
    const std::size_t threads = tools::testing::Threads();
    auto log = std::make_shared<RecordingLogger>();
    term->SetLogger(log);
    // The second start fails.
    auto starts = std::make_shared<std::atomic<int>>(0);
    term->SetThreadStarter([starts, fail = c.fail](std::function<void()> fn) {
      if (++*starts == 2) fail();
      return std::thread(std::move(fn));
    });
    std::mutex mu;
    std::vector<std::string> ran;
    const auto waiting = std::this_thread::get_id();
    std::atomic<bool> b_here = false, b_bounded = false;
    auto note = [&](const std::string& name) {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
    term->Register("a", 1, 10s, [&](const Context&) { note("a"); });
    term->Register("b", 1, 10s, [&](const Context& ctx) {
      b_here = std::this_thread::get_id() == waiting;
      b_bounded = ctx.Deadline().has_value();
      note("b");
    });
    term->Register("c", 2, 10s, [&](const Context&) { note("c"); });
    term->Terminate();
    auto st = term->Wait(term->Ctx(), 30s);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(starts->load(), 3);
    EXPECT_TRUE(b_here);
    EXPECT_TRUE(b_bounded);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran.back(), "c");
    std::vector<std::string> masked;
    for (const auto& m : log->Messages()) masked.push_back(Mask(m, "termination in ", " (out"));
    std::sort(masked.begin(), masked.end());
    EXPECT_EQ(masked, (std::vector<std::string>{
                          "registered hook finished termination in <d> (out of maximum 10s) for "
                          "component: \"a\" (order: 1)",
                          "registered hook finished termination in <d> (out of maximum 10s) for "
                          "component: \"b\" (order: 1)",
                          "registered hook finished termination in <d> (out of maximum 10s) for "
                          "component: \"c\" (order: 2)",
                          "registered hook runs on the terminator's thread for component: \"b\" "
                          "(order: 1): " +
                              c.what,
                      }));
    term.reset();
    EXPECT_TRUE(tools::testing::ThreadsDownTo(threads, 10s)) << "a hook's thread was left";
  }
}

TEST(Terminator, WaitFailsWhenTheTotalBoundPasses) {
  auto term = Terminator::New(Context::Background());
  term->SetLogger(std::make_shared<RecordingLogger>());
  std::atomic<bool> later_ran = false;
  term->Register("a", 1, 5s, [](const Context& ctx) { ctx.SleepFor(5s); });
  term->Register("b", 2, 5s, [&](const Context&) { later_ran = true; });
  term->Terminate();
  auto start = std::chrono::steady_clock::now();
  auto st = term->Wait(term->Ctx(), 100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "termination timed out after 100ms");
  // Returns at the total bound, not at the hook's own, much later bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(later_ran);
}

// The run context carries the root span; the terminator's lines are not
// part of it and show the trace identifier of no span (32 zeros).
TEST(Terminator, LinesCarryNoContextOfTheRun) {
  class TraceLogger : public logging::Logger {
   public:
    void Log(const Context& ctx, logging::Level, std::string) const override {
      std::lock_guard lock(mu_);
      traces_.push_back(TraceIdHex(ctx));
    }
    std::vector<std::string> Traces() const {
      std::lock_guard lock(mu_);
      return traces_;
    }

   private:
    mutable std::mutex mu_;
    mutable std::vector<std::string> traces_;
  };
  SpanContext span;
  span.trace_id.fill(0xab);
  span.span_id.fill(0x01);
  auto term = Terminator::New(ContextWithSpan(Context::Background(), span));
  std::string run_trace;
  for (int i = 0; i < 16; ++i) run_trace += "ab";
  ASSERT_EQ(TraceIdHex(term->Ctx()), run_trace);
  auto log = std::make_shared<TraceLogger>();
  term->SetLogger(log);
  term->Register("fast", 1, 1s, [](const Context&) {});
  term->Register("slow", 2, 20ms, [](const Context& ctx) { ctx.SleepFor(200ms); });
  term->Register("boom", 3, 1s, [](const Context&) { throw std::runtime_error("boom"); });
  term->Terminate();
  ASSERT_TRUE(term->Wait(term->Ctx(), 30s));
  auto traces = log->Traces();
  ASSERT_EQ(traces.size(), 3u);
  for (const auto& t : traces) EXPECT_EQ(t, std::string(32, '0'));
}

TEST(Terminator, SignalsEndTheContextAndLaterOnesAreSwallowed) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    {
      auto term = Terminator::New(Context::Background());
      EXPECT_FALSE(term->Ctx().Done());
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      for (int i = 0; i < 200 && !term->Ctx().Done(); ++i) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(term->Ctx().Done());
      // A second signal during the shutdown changes nothing (and does not kill us).
      ASSERT_EQ(::raise(sig), 0);
      std::this_thread::sleep_for(20ms);
    }
    // With no terminator left the previous disposition is back.
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

TEST(Terminator, ParentEndEndsTheTerminatorContext) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto term = Terminator::New(parent);
  cancel();
  EXPECT_TRUE(term->Ctx().Done());
}

TEST(Group, FirstFailureCancelsTheOthers) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto group = Group::New(parent);
  std::atomic<bool> waiter_saw_end = false;
  group->Go([&]() -> Status {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    group->Ctx().Wait(cv, lock, [] { return false; });
    waiter_saw_end = true;
    return {};
  });
  group->Go([]() -> Status {
    std::this_thread::sleep_for(20ms);
    return Fail("listen tcp 127.0.0.1:6056: address already in use");
  });
  auto st = group->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp 127.0.0.1:6056: address already in use");
  EXPECT_TRUE(waiter_saw_end);
  EXPECT_TRUE(group->Ctx().Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(group->CancelCause());
  cancel_parent();
}

TEST(Group, FailureAfterTheParentEndedIsNotTheCause) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto group = Group::New(parent);
  group->Go([ctx = group->Ctx()]() -> Status {
    ctx.SleepFor(10s);
    return Fail("http: Server closed");
  });
  group->Go([]() -> Status { return {}; });
  cancel_parent();
  EXPECT_FALSE(group->Wait());
  EXPECT_TRUE(group->FirstError());
  EXPECT_FALSE(group->CancelCause());
}

// A task that throws is a failed task: the exception never leaves its thread,
// the group's context ends and Wait returns.
TEST(Group, ThrowingTaskFailsTheGroup) {
  auto group = Group::New(Context::Background());
  group->Go([]() -> Status { throw std::runtime_error("out of range"); });
  group->Go([]() -> Status { throw 7; });
  auto st = group->Wait();
  ASSERT_FALSE(st);
  const std::string text = st.error().Text();
  EXPECT_TRUE(text == "task failed: out of range" || text == "task failed: unknown exception")
      << text;
  EXPECT_TRUE(group->Ctx().Done());
}

TEST(Group, DroppingTheGroupEndsAndJoinsItsTasks) {
  auto group = Group::New(Context::Background());
  std::atomic<bool> ended = false;
  group->Go([&, ctx = group->Ctx()]() -> Status {
    ctx.SleepFor(1h);
    ended = true;
    return {};
  });
  group.reset();
  EXPECT_TRUE(ended) << "the task outlived its group";
}

// A stop as a program runs it: a signal watcher, a serving task, a hook that
// finishes and one that overruns its bound. Ends the process with status 0
// when, once the terminator and the group are gone, the process is back to
// the threads it had before.
[[noreturn]] void StopAndCountThreads() {
  // The one thread that fires deadlines lives as long as the process: it
  // starts with the first deadline, before the count.
  (void)Context::Background().WithTimeout(1h);
  const std::size_t before = tools::testing::Threads();
  // The stuck hook ignores its own context: only the test lets it go.
  auto [gate, open] = Context::Background().WithCancel();
  {
    auto term = Terminator::New(Context::Background());
    CancelOnExit let_go(open);
    term->SetLogger(std::make_shared<RecordingLogger>());
    auto group = Group::New(term->Ctx());
    group->Go([ctx = group->Ctx()]() -> Status {
      ctx.SleepFor(1h);
      return Fail("http: Server closed");
    });
    term->Register("quick", 1, 10s, [](const Context&) {});
    term->Register("stuck", 2, 10ms, [gate](const Context&) { gate.SleepFor(1h); });
    term->Terminate();
    if (!term->Wait(term->Ctx(), 30s)) std::_Exit(2);
    auto [bound, cancel] = Context::Background().WithTimeout(30s);
    if (!group->WaitEnded(bound)) std::_Exit(3);
    cancel();
  }
  if (tools::testing::ThreadsDownTo(before, 10s)) std::_Exit(0);
  std::fprintf(stderr, "%zu threads, %zu before\n", tools::testing::Threads(), before);
  std::_Exit(1);
}

// In a process of its own, so that no earlier test's threads count.
TEST(OwnersDeathTest, AStopLeavesNoThreadBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopAndCountThreads(), ::testing::ExitedWithCode(0), "");
}

TEST(Group, SuccessLeavesTheContextLive) {
  auto group = Group::New(Context::Background());
  for (int i = 0; i < 4; ++i) group->Go([]() -> Status { return {}; });
  EXPECT_TRUE(group->Wait());
  EXPECT_FALSE(group->Ctx().Done());
  EXPECT_FALSE(group->FirstError());
}

}  // namespace
}  // namespace tools::lifecycle
