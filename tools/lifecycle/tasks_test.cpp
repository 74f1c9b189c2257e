#include "tools/lifecycle/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>

namespace tools::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, GoingEndsEveryTasksContextAndJoinsIt) {
  std::atomic<int> ended = 0;
  {
    Tasks tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.Go([&](const Context& ctx) {
        ctx.SleepFor(1h);
        ++ended;
      });
    }
  }
  EXPECT_EQ(ended, 3) << "a task outlived its owner";
}

TEST(Tasks, WaitIdleWaitsForTheTasksStartedSoFar) {
  Tasks tasks;
  std::latch release(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks.Go([&, done](const Context&) {
    release.wait();
    done->store(true);
  });
  // A task that throws ends like any other, without taking the process along.
  tasks.Go([](const Context&) { throw std::runtime_error("boom"); });
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(tasks.WaitIdle(ended)) << "idle while a task still runs";
  release.count_down();
  EXPECT_TRUE(tasks.WaitIdle(Context::Background()));
  EXPECT_TRUE(done->load());
  // Finished tasks' threads are joined on the way; the set takes new tasks.
  std::atomic<bool> ran = false;
  tasks.Go([&](const Context&) { ran = true; });
  EXPECT_TRUE(tasks.WaitIdle(Context::Background()));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tools::lifecycle
