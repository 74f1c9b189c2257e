/*
 * Tests the router through ServeForTest and through direct Resolve calls. The tests cover route
 * matching and precedence, query strings, parameter decoding and catch-all binding. They also
 * cover which routes report non-blocking, the order middleware run around handlers (aborts and the
 * no-route chain included), and recovery from a throwing handler. Echo answers with its name, the
 * matched pattern and each bound parameter, so a single body string checks both the route chosen
 * and its bindings.
 */
#include "tools/http/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tools/testing/in-process-http/in_process_http.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;

HandlerFunc Echo(std::string name) {
  return [name](RequestContext& c) {
    std::string out = name + " " + c.FullPath();
    for (const auto& p : c.Params()) out += " " + p.key + "=" + p.value;
    c.String(200, out);
  };
}

TEST(HttpRouter, MatchesRoutesTable) {
  auto e = NewEngine();
  e->GET("/api/health-check", Echo("health"));
  auto api = e->Group("/api/v1");
  api.GET("/info", Echo("info"));
  api.POST("/get-rows", Echo("rows"));
  api.GET("/entity/:entity_type/:action_type/:id/dependencies", Echo("deps"));
  api.GET("/entity/dataset/special/1/dependencies", Echo("static"));
  e->GET("/swagger/*any", Echo("swagger"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Trailing-slash and empty-segment targets fail because the matcher leaves path unmatched or
  // rejects an empty parameter; "/swagger/" binds "/" since the catch-all keeps the leading slash.
  const std::vector<Case> cases = {
      {"GET", "/api/health-check", 200, "health /api/health-check"},
      {"GET", "/api/v1/info", 200, "info /api/v1/info"},
      {"GET", "/api/v1/info?x=1", 200, "info /api/v1/info"},
      {"POST", "/api/v1/get-rows", 200, "rows /api/v1/get-rows"},
      {"GET", "/api/v1/get-rows", 404, "404 page not found"},  // wrong method
      {"POST", "/api/v1/info", 404, "404 page not found"},
      {"GET", "/api/v1/info/", 404, "404 page not found"},
      {"GET", "/api/v1/nothing", 404, "404 page not found"},
      {"GET", "/api/v1/entity/dataset/deleted/42/dependencies", 200,
       "deps /api/v1/entity/:entity_type/:action_type/:id/dependencies entity_type=dataset "
       "action_type=deleted id=42"},
      // A static route wins over the parameter route.
      {"GET", "/api/v1/entity/dataset/special/1/dependencies", 200,
       "static /api/v1/entity/dataset/special/1/dependencies"},
      // Parameters are decoded.
      {"GET", "/api/v1/entity/data%20set/x/7/dependencies", 200,
       "deps /api/v1/entity/:entity_type/:action_type/:id/dependencies entity_type=data set "
       "action_type=x id=7"},
      {"GET", "/api/v1/entity//x/7/dependencies", 404, "404 page not found"},
      {"GET", "/swagger/index.html", 200, "swagger /swagger/*any any=/index.html"},
      {"GET", "/swagger/", 200, "swagger /swagger/*any any=/"},
      {"GET", "/swagger/a/b.js", 200, "swagger /swagger/*any any=/a/b.js"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = ServeForTest(*e, {.method = tc.method, .target = tc.target});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
  }
}

TEST(HttpRouter, ResolveTellsWhichRoutesNeverBlock) {
  auto e = NewEngine();
  e->GET("/api/health-check", kNonBlocking, Echo("health"));
  e->GET("/api/v1/info", Echo("info"));
  auto api = e->Group("/api/v2");
  api.GET("/:id", kNonBlocking, Echo("param"));
  struct Case {
    std::string method, target;
    bool non_blocking;
    std::string route;
  };
  // A wrong method finds no route, so Resolve reports blocking even though the path's GET route is
  // non-blocking.
  const std::vector<Case> cases = {
      {"GET", "/api/health-check", true, "/api/health-check"},
      {"GET", "/api/v1/info", false, "/api/v1/info"},
      {"GET", "/api/v2/7", true, "/api/v2/:id"},
      {"POST", "/api/health-check", false, ""},  // no route: the 404 chain
      {"GET", "/nothing", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Request req;
    req.method = tc.method;
    req.target = req.path = tc.target;
    // Resolve reads only the method and path and records the route, so a bare context is enough
    // here.
    RequestContext c(std::move(req), Context::Background(), nullptr);
    EXPECT_EQ(e->Resolve(c), tc.non_blocking);
    // After Resolve, FullPath is the matched pattern, and empty when the no-route chain was
    // chosen.
    EXPECT_EQ(c.FullPath(), tc.route);
  }
  // Routes resolved by the server and routes resolved by ServeHTTP itself answer alike.
  auto r = ServeForTest(*e, {.method = "GET", .target = "/api/v2/7"});
  // This context was never routed, so ServeHTTP resolves it and must bind the same parameter.
  EXPECT_EQ(r.body, "param /api/v2/:id id=7");
}

TEST(HttpRouter, MiddlewareOrderAndAbort) {
  std::vector<std::string> trace;
  // mark records entry as "name>", an abort as "name!", and its exit as "<name" after Next
  // returns.
  auto mark = [&trace](std::string name, bool abort = false) -> HandlerFunc {
    return [&trace, name, abort](RequestContext& c) {
      trace.push_back(name + ">");
      if (abort) {
        c.AbortWithStatus(403);
        trace.push_back(name + "!");
        return;
      }
      c.Next();
      trace.push_back("<" + name);
    };
  };
  auto e = NewEngine();
  // Added before the groups, a and b start every route's chain and also the no-route chain.
  e->Use(mark("a"), mark("b"));
  auto g = e->Group("/g", mark("g"));
  g.GET("/ok", [&trace](RequestContext& c) {
    trace.push_back("h");
    c.Status(201);
  });
  // s aborts with 403, so the route's handler never runs and only a and b unwind.
  auto stop = e->Group("/stop", mark("s", true));
  stop.GET("/x", [&trace](RequestContext&) { trace.push_back("never"); });
  e->GET("/two", mark("m"), [&trace](RequestContext& c) {
    trace.push_back("h2");
    c.Abort();  // aborting in the last handler still lets middleware finish
  });

  struct Case {
    std::string target;
    int status;
    std::vector<std::string> trace;
  };
  // For "/missing" the engine's middleware wraps NotFound, which adds nothing to the trace.
  const std::vector<Case> cases = {
      {"/g/ok", 201, {"a>", "b>", "g>", "h", "<g", "<b", "<a"}},
      {"/stop/x", 403, {"a>", "b>", "s>", "s!", "<b", "<a"}},
      {"/two", 200, {"a>", "b>", "m>", "h2", "<m", "<b", "<a"}},
      // No route: the engine's middleware still run around the 404.
      {"/missing", 404, {"a>", "b>", "<b", "<a"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    trace.clear();
    auto r = ServeForTest(*e, {.target = tc.target});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(trace, tc.trace);
  }
}

TEST(HttpRouter, RecoveryAnswers500AndNextRequestIsServed) {
  std::string report;
  auto e = NewEngine();
  // As engine middleware, recovery sits first in every route's chain and wraps all the handlers
  // after it.
  e->Use(CustomRecovery(
      [](RequestContext& c, const std::string&) {
        c.Data(500, kContentTypeJSON, R"({"Message":"internal server error"})");
      },
      [&](std::string_view r) { report = r; }));
  e->GET("/panic", [](RequestContext&) -> void { throw std::runtime_error("boom secret"); });
  e->GET("/ok", [](RequestContext& c) { c.String(200, "fine"); });
  auto r = ServeForTest(*e, {.target = "/panic"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"Message":"internal server error"})");
  // The report carries the exception's message, which the answer's body does not.
  EXPECT_NE(report.find("boom secret"), std::string::npos);
  // The same engine then serves another route normally, so the throw left nothing behind that
  // breaks later requests.
  EXPECT_EQ(ServeForTest(*e, {.target = "/ok"}).body, "fine");
}

}  // namespace
}  // namespace tools::http
