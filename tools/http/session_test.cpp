/*
 * Tests of the session's behaviour over real TCP connections: a handler blocked on a worker leaves
 * even a single I/O thread free, a client that closes or half-closes ends the request's Context,
 * that Context also ends with the base context and once its handler returns, pipelined requests
 * are answered in order, a throwing handler drops only its own connection, and a stalled header
 * meets the read time-out. Each test registers routes on an engine, starts a ServerFixture and
 * drives it with Client sockets. Waits are bounded by futures or polls of a few seconds, so a hang
 * fails the test instead of blocking it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "tools/http/http_test_support.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

TEST(HttpServer, BlockedHandlerDoesNotDelayOthers) {
  auto e = NewEngine();
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;
  std::atomic<bool> blocked_started{false};
  e->GET("/block", [&](RequestContext& c) {
    blocked_started = true;
    std::unique_lock lock(mu);
    c.Ctx().Wait(cv, lock, [&] { return release; });  // a blocking, slow peer
    c.String(200, "released");
  });
  e->GET("/fast", [](RequestContext& c) { c.String(200, "fast"); });
  ServerConfig cfg;
  cfg.io_threads = 1;  // even a single I/O thread is never held by a handler
  ServerFixture f(e, cfg);
  Client slow(f.Port());
  ASSERT_TRUE(slow.Send(Get("/block")));
  // Polls up to 250 times at 10 ms (about 2.5 s), so the fast requests go out only once the worker
  // is really blocked.
  for (int i = 0; i < 250 && !blocked_started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(blocked_started);
  for (int i = 0; i < 5; ++i) {
    Client c(f.Port());
    ASSERT_TRUE(c.Send(Get("/fast")));
    auto r = c.ReadResponse();  // fails after the client's 5-second time-out if held up
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "fast");
  }
  {
    // Setting release under mu keeps the handler's Wait from missing it between testing the
    // predicate and sleeping.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.ReadResponse().body, "released");
}

TEST(HttpServer, ClientCloseEndsRequestContextWhileHandlerBlocked) {
  auto e = NewEngine();
  std::promise<Context> started;
  std::promise<std::chrono::steady_clock::time_point> ended;
  e->GET("/wait", [&](RequestContext& c) {
    started.set_value(c.Ctx());
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    auto [limit, cancel] = c.Ctx().WithTimeout(10s);
    // The predicate never turns true, so only the end of limit wakes this: a cancel of the request
    // Context, or the 10 seconds.
    limit.Wait(cv, lock, [] { return false; });
    ended.set_value(std::chrono::steady_clock::now());
    EXPECT_TRUE(c.ClientGone());
    EXPECT_FALSE(c.WriteChunk("late"));  // nothing can be written any more
  });
  ServerFixture f(e);
  Client c(f.Port());
  ASSERT_TRUE(c.Send(Get("/wait")));
  auto fut = started.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  Context req_ctx = fut.get();
  EXPECT_FALSE(req_ctx.Done());
  auto closed_at = std::chrono::steady_clock::now();
  c.Close();
  auto end_fut = ended.get_future();
  ASSERT_EQ(end_fut.wait_for(5s), std::future_status::ready);
  // Under a second shows the cancel came from the client's close, not from the 10-second limit.
  EXPECT_LT(end_fut.get() - closed_at, 1s);
  ASSERT_TRUE(req_ctx.Err());
  EXPECT_EQ(req_ctx.Err()->Text(), "context canceled");
}

TEST(HttpServer, RequestContextEndsWithBaseContextAndAfterHandler) {
  auto e = NewEngine();
  std::promise<void> started;
  Context kept;
  e->GET("/wait", [&](RequestContext& c) {
    started.set_value();
    c.Ctx().SleepFor(10s);
    c.String(200, c.Ctx().Done() ? "ended" : "timeout");
  });
  e->GET("/quick", [&](RequestContext& c) {
    kept = c.Ctx();
    EXPECT_FALSE(kept.Done());
  });
  auto [base, cancel_base] = Context::Background().WithCancel();
  // The base context is handed to the fixture, so cancelling it later reaches every request
  // Context derived from it.
  ServerFixture f(e, {}, base);
  Client q(f.Port());
  q.Send(Get("/quick"));
  EXPECT_EQ(q.ReadResponse().status, 200);
  // kept is a copy taken inside the handler; Done now shows the request Context ends once its
  // handler has returned.
  EXPECT_TRUE(kept.Done());  // the handler returned
  Client c(f.Port());
  c.Send(Get("/wait"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  cancel_base();
  auto r = c.ReadResponse();
  // The body is written even though the Context ended while the handler slept.
  EXPECT_EQ(r.body, "ended");  // the answer is still written in full
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  auto e = NewEngine();
  e->GET("/slow", [](RequestContext& c) {
    c.Ctx().SleepFor(std::chrono::milliseconds(100));  // the next request arrives meanwhile
    c.String(200, "slow");
  });
  e->POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  ServerFixture f(e);
  Client c(f.Port());
  // Three requests in one send: the second and third arrive while /slow sleeps and must be
  // answered after it, in order.
  ASSERT_TRUE(c.Send(Get("/slow") +
                     "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
                     "GET /slow HTTP/1.0\r\n\r\n"));
  auto r1 = c.ReadResponse();
  auto r2 = c.ReadResponse();
  EXPECT_EQ(r1.body, "slow");
  EXPECT_EQ(r2.body, "hello");
  // HTTP/1.0 without keep-alive: answered, then the connection closes.
  auto r3 = c.ReadResponse();
  EXPECT_EQ(r3.body, "slow");
  EXPECT_EQ(r3.connection, "close");
  EXPECT_TRUE(c.SeesClose());
}

TEST(HttpServer, HandlerExceptionWithoutRecoveryDropsOnlyThatConnection) {
  auto e = NewEngine();
  e->GET("/throw", [](RequestContext&) -> void { throw std::runtime_error("x"); });
  e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  ServerFixture f(e);
  Client c(f.Port());
  c.Send(Get("/throw"));
  // No recovery is registered, so the exception ends this connection without an answer; the fresh
  // client below shows the server still serves.
  EXPECT_FALSE(c.ReadResponse().ok);
  Client c2(f.Port());
  c2.Send(Get("/ok"));
  EXPECT_EQ(c2.ReadResponse().body, "ok");
}

TEST(HttpServer, ReadTimeoutClosesSilentConnections) {
  auto e = NewEngine();
  e->GET("/", [](RequestContext& c) { c.String(200, "ok"); });
  ServerConfig cfg;
  cfg.read_timeout = std::chrono::seconds(1);
  ServerFixture f(e, cfg);
  Client c(f.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));  // never completes its header
  EXPECT_TRUE(c.SeesClose());                 // within the client's 5-second receive limit
  // A new connection is served after the time-out, so only the silent one was closed.
  Client ok(f.Port());
  ok.Send(Get("/"));
  EXPECT_EQ(ok.ReadResponse().body, "ok");
}

TEST(HttpServer, HalfClosedClientStillGetsTheAnswer) {
  auto e = NewEngine();
  e->GET("/", [](RequestContext& c) {
    c.Ctx().SleepFor(5s);  // ends early: the end of stream cancels the Context
    c.String(200, c.ClientGone() ? "gone" : "here");
  });
  ServerFixture f(e);
  Client c(f.Port());
  ASSERT_TRUE(c.Send(Get("/")));
  c.ShutdownWrite();
  auto r = c.ReadResponse();
  // The answer still arrives, since the half-close shuts only the client's sending side.
  EXPECT_EQ(r.body, "gone");
}

TEST(HttpServer, PipelinedRequestsThenHalfCloseAreAllAnsweredInOrder) {
  auto e = NewEngine();
  e->GET("/n/:i", [](RequestContext& c) {
    // The first one is still running when the end of stream arrives.
    if (c.Param("i") == "0") c.Ctx().SleepFor(std::chrono::milliseconds(200));
    c.String(200, fmt::format("{} {}", c.Param("i"), c.Ctx().Done() ? "canceled" : "live"));
  });
  ServerFixture f(e);
  // Counts from 2 to 100 vary how many requests wait behind the first one when the end of stream
  // arrives.
  for (int n : {2, 3, 10, 100}) {
    SCOPED_TRACE(n);
    Client c(f.Port());
    std::string all;
    for (int i = 0; i < n; ++i) all += Get(fmt::format("/n/{}", i));
    ASSERT_TRUE(c.Send(all));
    c.ShutdownWrite();
    for (int i = 0; i < n; ++i) {
      auto r = c.ReadResponse();
      ASSERT_TRUE(r.ok) << "answer " << i << " is missing";
      // Every answer must say live: here, unlike the single half-closed request above, the end of
      // stream after pipelined requests cancels none of them.
      EXPECT_EQ(r.body, fmt::format("{} live", i));
    }
    // After the last answer the server closes, since no request can follow the end of stream.
    EXPECT_TRUE(c.SeesClose());
  }
}

}  // namespace
}  // namespace tools::http
