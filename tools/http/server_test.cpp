/*
 * Each test builds an engine with its routes, serves it through the ServerFixture or a bare
 * NewServer, talks to it over loopback with raw Clients on the bound port, and checks statuses,
 * bodies and Start's result. Together they cover listen-address formatting, graceful shutdown and
 * a shutdown that gives up, IPv6 listening, bind failures, time-outs too long for the clock, and
 * out-of-range ports.
 */
#include "tools/http/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

#include "tools/http/http_test_support.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// A host already in brackets is not bracketed again, and a name that is not an IPv6 address is
// kept as written.
TEST(HttpServer, ListenAddressBracketsIPv6) {
  EXPECT_EQ(ListenAddress("127.0.0.1", 6056), "127.0.0.1:6056");
  EXPECT_EQ(ListenAddress("::1", 6056), "[::1]:6056");
  EXPECT_EQ(ListenAddress("[::1]", 6056), "[::1]:6056");
  EXPECT_EQ(ListenAddress("localhost", 80), "localhost:80");
}

TEST(HttpServer, GracefulShutdownLetsRequestInFlightComplete) {
  auto e = NewEngine();
  std::promise<void> started;
  std::promise<void> finish;
  auto finish_f = finish.get_future().share();
  // started tells the test the request is in flight before Shutdown begins; finish_f holds the
  // handler for up to 5 s so the test decides when the request ends.
  e->GET("/slow", [&](RequestContext& c) {
    started.set_value();
    finish_f.wait_for(5s);
    c.String(200, "done");
  });
  e->GET("/fast", [](RequestContext& c) { c.String(200, "fast"); });
  auto f = std::make_unique<ServerFixture>(e);
  std::uint16_t port = f->Port();
  Client idle(port);  // a connection that never sends a request
  Client busy(port);
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);

  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  // Shutdown blocks until /slow ends, so it runs on its own thread while the test checks Start's
  // result and the idle connection.
  auto shutdown = std::async(std::launch::async, [&] { return f->S().Shutdown(ctx); });
  f->Join();  // Start returns once shutdown began
  ASSERT_FALSE(f->Result());
  EXPECT_EQ(f->Result().error().Text(), "http: Server closed");
  EXPECT_TRUE(f->Result().error().Is<ServerClosed>());
  EXPECT_TRUE(idle.SeesClose());  // idle connections are closed at once
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);  // still waiting for /slow

  finish.set_value();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  // An answer written during shutdown tells the client the connection will not be reused.
  EXPECT_EQ(r.connection, "close");
  auto st = shutdown.get();
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  Client late(port);
  // After shutdown a new client may fail to connect, to send or to get an answer; any one of these
  // passes.
  EXPECT_FALSE(late.Connected() && late.Send(Get("/fast")) && late.ReadResponse().ok);
}

TEST(HttpServer, ShutdownGivesUpWhenItsContextEnds) {
  auto e = NewEngine();
  std::promise<void> started;
  e->GET("/stuck", [&](RequestContext& c) {
    started.set_value();
    c.Ctx().SleepFor(10s);
  });
  auto f = std::make_unique<ServerFixture>(e);
  Client c(f->Port());
  c.Send(Get("/stuck"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  // The 200 ms deadline is far shorter than the handler's 10 s sleep, so Shutdown returns the
  // context's error while the request still runs.
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  auto st = f->S().Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  f->S().Close();  // the hard close ends the stuck request's Context
  f.reset();
}

TEST(HttpServer, ListensOnIPv6Loopback) {
  auto e = NewEngine();
  e->GET("/", [](RequestContext& c) { c.String(200, c.ClientIP()); });
  ServerConfig cfg;
  cfg.host = "::1";
  auto s = NewServer(e, cfg);
  // Port 0 is kept in Addr as configured; the bound port is known only through Port after Listen.
  EXPECT_EQ(s->Addr(), "[::1]:0");
  auto st = s->Listen();
  // Only a machine without an IPv6 loopback is skipped; any other Listen failure fails the test.
  if (!st && st.error().Text().find("Cannot assign requested address") != std::string::npos) {
    GTEST_SKIP() << "this machine has no IPv6 loopback address";
  }
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(s->Port(), 0);
}

TEST(HttpServer, StartReportsBindFailure) {
  auto e = NewEngine();
  ServerFixture f(e);
  ServerConfig cfg;
  cfg.port = f.Port();
  // The fixture already holds this port, so the second bind fails and Start returns that error at
  // once instead of serving.
  auto s = NewServer(e, ServerConfig{.host = "127.0.0.1", .port = f.Port()});
  auto st = s->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("listen tcp 127.0.0.1:"), std::string::npos)
      << st.error().Text();
}

// Time-outs too long for the clock's arithmetic are as good as none: a
// deadline that overflowed would end every request at once.
TEST(HttpServer, TimeoutsBeyondTheClockServeAsNone) {
  auto e = NewEngine();
  e->GET("/", [](RequestContext& c) { c.String(200, "ok"); });
  e->POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  ServerConfig cfg;
  // The largest int64 count of seconds: DeadlineAfter returns no deadline when the limit is at
  // least what remains before the clock's maximum.
  cfg.read_timeout = std::chrono::seconds(std::numeric_limits<std::int64_t>::max());
  cfg.write_timeout = cfg.read_timeout;
  ServerFixture f(e, cfg);
  Client c(f.Port());
  ASSERT_TRUE(c.Send(Get("/")));
  EXPECT_EQ(c.ReadResponse().body, "ok");
  // A refusal is written under the write time-out too.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().status, 400);
}

// A port outside what TCP has fails at start, naming the port, instead of
// listening on whatever its low 16 bits give (70000 would be 4464).
TEST(HttpServer, StartRefusesAPortOutOfRange) {
  auto e = NewEngine();
  // -1 and INT_MIN lie below the range, 65536 just above it; each host form, the empty one
  // included, must refuse.
  for (int port : {-1, 65536, 70000, INT_MIN}) {
    for (std::string host : {"127.0.0.1", "", "localhost"}) {
      SCOPED_TRACE(fmt::format("{} {}", host, port));
      auto s = NewServer(e, ServerConfig{.host = host, .port = port});
      ASSERT_FALSE(s->Listen()) << "listening on " << s->Port();
      auto st = s->Start(Context::Background());
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(fmt::format("port {} out of range", port)),
                std::string::npos)
          << st.error().Text();
      // Nothing was bound, so Port still reports 0.
      EXPECT_EQ(s->Port(), 0);
    }
  }
}

}  // namespace
}  // namespace tools::http
