#include "tools/http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace tools::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpWorkerPool, GrowsWhenBusyAndRetiresIdleWorkers) {
  WorkerPool pool(100ms);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.Submit([gate, &done] {
      gate.wait();
      ++done;
    });
  }
  // Four blocked jobs need four workers; a fifth job still runs at once.
  std::promise<void> fifth;
  pool.Submit([&] { fifth.set_value(); });
  EXPECT_EQ(fifth.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(pool.Threads(), 5);
  release.set_value();
  EXPECT_TRUE(pool.WaitAllRetired(4s));
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(pool.Threads(), 0);
}

}  // namespace
}  // namespace tools::http
