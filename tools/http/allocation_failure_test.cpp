#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tools/http/http_test_support.hpp"
#include "tools/testing/failing-alloc/failing_alloc.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// An allocation that fails while a request is read ends that connection only,
// with 503 where an answer can still be written; the server goes on.
TEST(HttpServer, FailedAllocationEndsOnlyThatConnection) {
  auto e = NewEngine();
  e->POST("/echo", [](RequestContext& c) { c.String(200, std::to_string(c.Body().size())); });
  e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  ServerConfig cfg;
  cfg.io_threads = 1;  // the thread that met the failure serves the next one
  cfg.max_header_size_mib = 8;
  ServerFixture f(e, cfg);
  constexpr std::size_t kFailFrom = 1 << 20;
  const std::string big(4 << 20, 'x');
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: 503, or closed without an answer
  };
  const std::vector<Case> cases = {
      {"body",
       fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", big.size(),
                   big),
       503},
      {"chunked body",
       fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "{:x}\r\n{}\r\n0\r\n\r\n",
                   big.size(), big),
       503},
      {"header field", Get("/ok", "X-Big: " + big + "\r\n"), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(f.Port(), 30s);
    tools::testing::FailAllocationsFrom(kFailFrom);
    (void)c.Send(tc.request);  // the server may stop reading
    auto r = c.ReadResponse();
    tools::testing::FailAllocationsFrom(0);
    if (tc.status == 0) {
      if (r.ok) {
        EXPECT_EQ(r.status, 503);
      }
    } else {
      EXPECT_EQ(r.status, tc.status);
      EXPECT_EQ(r.connection, "close");
    }
    Client next(f.Port());
    ASSERT_TRUE(next.Send(Get("/ok")));
    EXPECT_EQ(next.ReadResponse().body, "ok");
  }
  // The connection dropped mid-read does not hold a graceful shutdown.
  auto [ctx, cancel] = Context::Background().WithTimeout(20s);
  auto st = f.S().Shutdown(ctx);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
}

// A job whose thread can no longer allocate when it ends (memory ran out
// while its handler ran) still tells its session so: the connection ends at
// once, not at a time-out (none is set here, so it would be held for good).
TEST(HttpServer, JobEndReachesItsSessionWithoutMemory) {
  auto e = NewEngine();
  e->GET("/exhausted", [](RequestContext& c) {
    c.String(200, "lost");
    tools::testing::FailAllocationsOnThisThreadFrom(1);
  });
  e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  ServerFixture f(e);
  {
    Client c(f.Port(), 30s);
    ASSERT_TRUE(c.Send(Get("/exhausted")));
    // The answer cannot be made without memory: the connection closes
    // without one.
    EXPECT_FALSE(c.ReadResponse().ok);
    EXPECT_TRUE(c.SeesClose()) << "the session still waits for its handler";
  }
  tools::testing::StopFailingAllocations();
  Client next(f.Port(), 30s);
  ASSERT_TRUE(next.Send(Get("/ok")));
  EXPECT_EQ(next.ReadResponse().body, "ok");
  auto [ctx, cancel] = Context::Background().WithTimeout(20s);
  auto st = f.S().Shutdown(ctx);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
}

// Bytes of a later request that arrive while a handler runs are kept by the
// session's watch. When there is no memory to keep them that request is lost
// in part: the connection ends after the current answer, and the session
// never waits for a watch read that is no longer there.
TEST(HttpServer, PipelinedBytesWithoutMemoryEndTheConnectionAfterTheAnswer) {
  auto e = NewEngine();
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  e->GET("/wait", [&](RequestContext& c) {
    if (calls++ == 0) started.set_value();
    released.wait();
    c.String(200, "first");
  });
  ServerFixture f(e);
  Client c(f.Port(), 30s);
  ASSERT_TRUE(c.Send(Get("/wait")));
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  // The watch reads 4 KiB at a time into a buffer that doubles: keeping the
  // third read takes 16 KiB, which fails.
  constexpr std::size_t kRead = 4096;
  const std::string next = Get("/wait", "X-Fill: " + std::string(8 * kRead, 'x') + "\r\n");
  tools::testing::FailAllocationsFrom(4 * kRead);
  ASSERT_TRUE(c.Send(next));
  const auto until = std::chrono::steady_clock::now() + 20s;
  long unread = -1;
  while (std::chrono::steady_clock::now() < until) {
    unread = ServerSideUnread(f.Port(), c.LocalPort());
    if (unread >= 0 && unread <= static_cast<long>(next.size() - 3 * kRead)) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_LE(unread, static_cast<long>(next.size() - 3 * kRead)) << "the watch read too little";
  release.set_value();
  auto r = c.ReadResponse();
  tools::testing::StopFailingAllocations();
  EXPECT_EQ(r.body, "first");
  EXPECT_TRUE(c.SeesClose()) << "the session still waits for its watch";
  EXPECT_EQ(calls.load(), 1) << "a request lost in part was served";
}

// A stop that finds no memory to ask the sessions' own threads to close them
// still ends every connection, idle or busy, and nothing leaves the server
// (from its destructor that would end the process).
TEST(HttpServer, CloseWithoutMemoryEndsEveryConnection) {
  auto e = NewEngine();
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  e->GET("/wait", [&](RequestContext& c) {
    started.set_value();
    released.wait();
    c.String(200, "late");
  });
  ServerFixture f(e);
  Client idle(f.Port(), 30s);
  ASSERT_TRUE(idle.Send(Get("/ok")));
  ASSERT_EQ(idle.ReadResponse().body, "ok");
  Client busy(f.Port(), 30s);
  ASSERT_TRUE(busy.Send(Get("/wait")));
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);

  tools::testing::FailAllocationsOnThisThreadFrom(1);
  bool threw = false;
  try {
    f.S().Close();
  } catch (...) {
    threw = true;
  }
  tools::testing::StopFailingAllocations();
  EXPECT_FALSE(threw);
  EXPECT_TRUE(idle.SeesClose()) << "an idle connection outlived the close";
  release.set_value();
  EXPECT_TRUE(busy.SeesClose()) << "a busy connection outlived the close";
}

}  // namespace
}  // namespace tools::http
