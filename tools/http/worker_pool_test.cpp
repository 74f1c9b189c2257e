#include "tools/http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tools/testing/failing-alloc/failing_alloc.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpWorkerPool, GrowsWhenBusyAndRetiresIdleWorkers) {
  WorkerPool pool(100ms);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Submit([gate, &done] {
      gate.wait();
      ++done;
    }));
  }
  // Four blocked jobs need four workers; a fifth job still runs at once.
  std::promise<void> fifth;
  ASSERT_TRUE(pool.Submit([&] { fifth.set_value(); }));
  EXPECT_EQ(fifth.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(pool.Threads(), 5);
  release.set_value();
  EXPECT_TRUE(pool.WaitAllRetired(4s));
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(pool.Threads(), 0);
}

// Waits until fn holds; false when within passed.
template <class F>
bool Eventually(F fn, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!fn()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Submits n jobs that each hold a worker until gate is ready; true once all
// of them run.
bool HoldWorkers(WorkerPool& pool, int n, std::shared_future<void> gate) {
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i) {
    auto st = pool.Submit([gate, started] {
      ++*started;
      gate.wait();
    });
    if (!st) return false;
  }
  return Eventually([&] { return started->load() == n; }, 10s);
}

// Retired workers are joined by the pool itself, as they retire: no later
// Submit (on an I/O thread) has to, and their stacks do not stay mapped.
TEST(HttpWorkerPool, JoinsRetiredWorkersWithoutAnotherSubmit) {
  WorkerPool pool(50ms);
  std::promise<void> release;
  ASSERT_TRUE(HoldWorkers(pool, 8, release.get_future().share()));
  EXPECT_EQ(pool.Unjoined(), 8);
  release.set_value();
  // Nothing else is submitted, and the test joins nothing: only the pool can.
  EXPECT_TRUE(Eventually([&] { return pool.Unjoined() == 0; }, 10s))
      << pool.Unjoined() << " workers left unjoined";
  EXPECT_EQ(pool.Threads(), 0);
}

// A retiring worker allocates nothing: with every allocation failing, the
// workers still retire and are joined, and nothing ends in std::terminate.
TEST(HttpWorkerPool, WorkersRetireWhileAllocationsFail) {
  WorkerPool pool(50ms);
  std::promise<void> release;
  ASSERT_TRUE(HoldWorkers(pool, 4, release.get_future().share()));
  tools::testing::FailAllocationsFrom(1);
  release.set_value();
  const bool retired = pool.WaitAllRetired(10s);
  tools::testing::FailAllocationsFrom(0);
  EXPECT_TRUE(retired);
  EXPECT_EQ(pool.Unjoined(), 0);
}

// A worker that cannot be started is logged (by the pool's own thread, not
// the caller's), and the job waits for the busy worker instead of being lost.
TEST(HttpWorkerPool, FailedWorkerStartIsLoggedAndTheJobRunsLater) {
  auto log = std::make_shared<tools::testing::RecordingLogger>();
  WorkerPool pool(30s, log);
  std::promise<void> release;
  ASSERT_TRUE(HoldWorkers(pool, 1, release.get_future().share()));
  std::promise<void> second;
  // The new thread's state is the first allocation of this size that Submit
  // makes; the queue and the worker's list node are smaller.
  tools::testing::FailAllocationsOnThisThreadFrom(32);
  auto st = pool.Submit([&second] { second.set_value(); });
  tools::testing::FailAllocationsOnThisThreadFrom(0);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(pool.Threads(), 1);
  ASSERT_TRUE(Eventually([&] { return !log->Lines().empty(); }, 10s));
  EXPECT_EQ(log->Lines().front().message,
            "http WorkerPool worker could not be started: std::bad_alloc");
  release.set_value();
  EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tools::http
