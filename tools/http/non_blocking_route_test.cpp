#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "tools/http/http_test_support.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

std::string ThreadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Which thread ran each route: the server's I/O threads (named so) run only
// the routes that never block.
TEST(HttpServer, NonBlockingRouteRunsOnTheIOThread) {
  auto e = NewEngine();
  auto where = [](RequestContext& c) {
    c.String(200, fmt::format("{} {}", ThreadName(), c.OnIOThread() ? "io" : "not io"));
  };
  e->GET("/inline", kNonBlocking, where);
  e->GET("/worker", where);
  ServerFixture f(e);
  struct Case {
    std::string target;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/inline", fmt::format("{} io", kIOThreadName)},
      {"/worker", "http-worker not io"},
      {"/inline", fmt::format("{} io", kIOThreadName)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Client c(f.Port());
    ASSERT_TRUE(c.Send(Get(tc.target)));
    EXPECT_EQ(c.ReadResponse().body, tc.answer);
  }
}

// A failure on the I/O thread is reported from a worker (a report may wait on
// its log sink), and answered as the worker path answers it.
TEST(HttpServer, NonBlockingRouteFailureIsReportedFromAWorker) {
  auto e = NewEngine();
  std::mutex mu;
  std::vector<std::string> reported_on;
  e->Use(Recovery([&](std::string_view) {
    std::lock_guard lock(mu);
    reported_on.push_back(ThreadName());
  }));
  std::atomic<int> runs{0};
  e->GET("/throws", kNonBlocking, [&](RequestContext& c) -> void {
    ++runs;
    c.String(200, "partial");
    throw std::runtime_error("x");
  });
  e->GET("/moves", kNonBlocking, [&](RequestContext& c) {
    ++runs;
    if (c.OnIOThread()) {
      c.String(200, "written on the I/O thread");
      c.MoveToWorker();
      return;
    }
    c.String(200, ThreadName());
  });
  ServerFixture f(e);
  {
    Client c(f.Port());
    ASSERT_TRUE(c.Send(Get("/throws")));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);  // the status was fixed by the first bytes written
    EXPECT_EQ(r.body, "partial");
    std::lock_guard lock(mu);
    EXPECT_EQ(reported_on, std::vector<std::string>{"http-worker"});
  }
  EXPECT_EQ(runs.load(), 2);  // once on the I/O thread, once on a worker
  {
    Client c(f.Port());
    ASSERT_TRUE(c.Send(Get("/moves")));
    EXPECT_EQ(c.ReadResponse().body, "http-worker");
  }
}

// Drops the Date header, the only part of an answer that depends on the moment.
std::string WithoutDate(std::string raw) {
  for (std::size_t at; (at = raw.find("\r\nDate: ")) != std::string::npos;) {
    raw.erase(at, raw.find("\r\n", at + 2) - at);
  }
  return raw;
}

TEST(HttpServer, NonBlockingRoutesAnswerTheSameBytesAsWorkerRoutes) {
  auto e = NewEngine();
  const std::string big(200 * 1024, 'b');  // past the automatic flush: a chunked answer
  auto both = [&](std::string_view name, HandlerFunc h) {
    e->Handle("GET", fmt::format("/w/{}", name), {h});
    e->Handle("HEAD", fmt::format("/w/{}", name), {h});
    e->Handle("GET", fmt::format("/i/{}", name), {h}, kNonBlocking);
    e->Handle("HEAD", fmt::format("/i/{}", name), {h}, kNonBlocking);
  };
  both("text", [](RequestContext& c) { c.String(200, "hello"); });
  both("json", [](RequestContext& c) { c.JSON(201, Rec{"a", 1}); });
  both("empty", [](RequestContext& c) { c.AbortWithStatus(204); });
  both("big", [&](RequestContext& c) { c.String(200, big); });
  both("chunks", [](RequestContext& c) {
    c.Header("X-Kind", "stream");
    (void)c.WriteChunk("one");
    (void)c.WriteChunk("two");
  });
  both("throws", [](RequestContext&) -> void { throw std::runtime_error("x"); });
  both("writes-then-throws", [](RequestContext& c) -> void {
    c.String(200, "part");
    throw std::runtime_error("x");
  });
  both("flushes-then-throws", [](RequestContext& c) -> void {
    (void)c.WriteChunk("part");
    throw std::runtime_error("x");
  });
  both("big-then-throws", [&](RequestContext& c) -> void {
    c.String(200, big);
    throw std::runtime_error("x");
  });
  ServerFixture f(e);
  auto exchange = [&](const std::string& request) {
    Client c(f.Port());
    EXPECT_TRUE(c.Send(request));
    while (c.ReadSome()) {
    }
    return WithoutDate(c.Buffer());
  };
  for (std::string name : {"text", "json", "empty", "big", "chunks", "throws", "writes-then-throws",
                           "flushes-then-throws", "big-then-throws"}) {
    const std::vector<std::string> requests = {
        "GET /{0}/" + name + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
        "HEAD /{0}/" + name + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
        "GET /{0}/" + name + " HTTP/1.0\r\n\r\n",
        // Pipelined: both answered in order on one connection, then it closes.
        "GET /{0}/" + name + " HTTP/1.1\r\nHost: t\r\n\r\nGET /{0}/" + name +
            " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
    };
    for (const auto& request : requests) {
      SCOPED_TRACE(fmt::format(fmt::runtime(request), "w"));
      std::string worker = exchange(fmt::format(fmt::runtime(request), "w"));
      std::string inline_answer = exchange(fmt::format(fmt::runtime(request), "i"));
      EXPECT_EQ(inline_answer, worker);
      if (!name.ends_with("throws")) {
        EXPECT_TRUE(worker.starts_with("HTTP/1.")) << worker;
      }
    }
  }
}

}  // namespace
}  // namespace tools::http
