#include "platform/backend/extractor/api/http/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "platform/backend/extractor/api/http/testing/fake_module_api.hpp"
#include "platform/backend/extractor/druid-extractor/api/http/plugin-api/plugin_api.hpp"
#include "platform/backend/extractor/internal/services/metrics-service/metrics_service.hpp"
#include "platform/backend/extractor/internal/tools/rest-service/rest_service.hpp"
#include "tools/config/version.hpp"
#include "tools/core/trace.hpp"
#include "tools/testing/in-process-http/in_process_http.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"
#include "tools/tracing/tracing.hpp"

namespace extractor::http {
namespace {

using tools::http::RequestContext;

using tools::testing::RecordingLogger;
constexpr auto kInfo = tools::logging::Level::kInfo;

std::shared_ptr<testing::FakeModuleApi> ScriptedApi(std::vector<ModuleRoute> routes) {
  auto api = std::make_shared<testing::FakeModuleApi>(std::move(routes));
  api->info = [](RequestContext&) { throw std::runtime_error("boom in info"); };
  api->check_connection = [](RequestContext& c) { c.Status(200); };
  api->get_dsn = [](RequestContext& c) {
    c.Data(200, tools::http::kContentTypeJSON,
           R"({"DSN":"postgresql://admin:s3cret@127.0.0.1:8812/qdb"})");
  };
  api->get_columns = [](RequestContext& c) { c.String(200, "columns"); };
  api->get_rows = [](RequestContext& c) { c.String(200, "rows"); };
  api->load_data_middleware = [](RequestContext& c) { c.Set("body", std::string("bound")); };
  api->load_data = [](RequestContext& c) { c.String(200, *c.GetAs<std::string>("body")); };
  return api;
}

struct Fixture {
  RecordingLogger request_log{kInfo};
  std::shared_ptr<RecordingLogger> recovery_log = std::make_shared<RecordingLogger>(kInfo);
  RecordingLogger service_log{kInfo};
  std::shared_ptr<tools::http::Engine> engine;

  explicit Fixture(bool with_response, std::vector<ModuleRoute> routes = AllModuleRoutes()) {
    tools::VersionText = "1.1.0\n";
    auto rest = rest_service::NewRestService(service_log);
    std::shared_ptr<metrics_service::Service> metrics_svc =
        metrics_service::NewService(service_log);
    Deps deps{health_check::NewHandler(), ScriptedApi(std::move(routes)),
              metrics::NewHandler(metrics_svc, rest)};
    RouterOptions options;
    options.ServerName = "questdb-extractor";
    options.WithResponse = with_response;
    options.RequestLogger = &request_log;
    options.RecoveryLogger = recovery_log;
    engine = NewRouter(std::move(deps), std::move(options));
  }

  tools::http::RecordedResponse Serve(std::string method, std::string target, std::string body = "",
                                      tools::Context base = {}, tools::http::Headers headers = {}) {
    tools::http::TestRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.ctx = std::move(base);
    req.headers = std::move(headers);
    return tools::http::ServeForTest(*engine, std::move(req));
  }
};

TEST(Router, RoutesInOrder) {
  Fixture f(false);
  std::vector<std::string> want = {
      "GET /api/health-check",         "GET /api/v1/metrics",    "GET /api/v1/info",
      "POST /api/v1/check-connection", "POST /api/v1/get-dsn",   "POST /api/v1/get-columns",
      "POST /api/v1/get-rows",         "POST /api/v1/load-data", "GET /swagger/*any"};
  EXPECT_EQ(f.engine->Routes(), want);
}

// Only routes whose whole chain never waits may run on the server's I/O
// thread: the others reach a database or write a request-log line, whose
// broker sink may wait.
TEST(Router, OnlyHealthCheckAndMetricsRunOnTheIOThread) {
  Fixture f(false);
  struct Case {
    std::string method, path;
    bool non_blocking;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/health-check", true},    {"GET", "/api/v1/metrics", true},
      {"GET", "/api/v1/info", false},        {"POST", "/api/v1/check-connection", false},
      {"POST", "/api/v1/get-dsn", false},    {"POST", "/api/v1/get-columns", false},
      {"POST", "/api/v1/get-rows", false},   {"POST", "/api/v1/load-data", false},
      {"GET", "/swagger/index.html", false}, {"GET", "/nothing", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    tools::http::Request req;
    req.method = tc.method;
    req.target = req.path = tc.path;
    tools::http::RequestContext c(std::move(req), tools::Context::Background(), nullptr);
    EXPECT_EQ(f.engine->Resolve(c), tc.non_blocking);
  }
}

TEST(Router, HealthCheckAnswersExactBytesAndIsNotLogged) {
  Fixture f(true);
  auto r = f.Serve("GET", "/api/health-check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"version\":\"1.1.0\\n\",\"success\":1}");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(f.request_log.Lines().empty());
}

TEST(Router, MetricsFirstZeroThenAFigureAndNotLogged) {
  Fixture f(false);
  auto first = f.Serve("GET", "/api/v1/metrics");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto v1 = tools::json::Parse(first.body);
  ASSERT_TRUE(v1) << first.body;
  EXPECT_TRUE(first.body.starts_with("{\"cpu\":0,\"memory\":")) << first.body;
  EXPECT_GT(v1->at("memory").to_number<double>(), 0);

  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  volatile std::uint64_t x = 0;
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  auto second = f.Serve("GET", "/api/v1/metrics");
  auto v2 = tools::json::Parse(second.body);
  ASSERT_TRUE(v2);
  EXPECT_GT(v2->at("cpu").to_number<double>(), 0);
  EXPECT_TRUE(f.request_log.Lines().empty());
}

TEST(Router, RequestLogLineFormat) {
  Fixture f(false);
  auto r = f.Serve("POST", "/api/v1/check-connection?a=1", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto lines = f.request_log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, tools::logging::Level::kInfo);
  const std::string& line = lines[0].message;
  EXPECT_TRUE(line.starts_with(" server request | Latency=")) << line;
  EXPECT_TRUE(
      line.ends_with(" | StatusCode=200 | ClientIP=192.0.2.1 | Method=POST | "
                     "Path=/api/v1/check-connection?a=1 | ResponseBody= | Error="))
      << line;
}

TEST(Router, WithResponseTheDsnPasswordIsMasked) {
  Fixture f(true);
  auto r = f.Serve("POST", "/api/v1/get-dsn?token=t0ken", "{}");
  EXPECT_EQ(r.body, R"({"DSN":"postgresql://admin:s3cret@127.0.0.1:8812/qdb"})");
  auto lines = f.request_log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].message.find(
          R"(| Path=/api/v1/get-dsn?token=*** | ResponseBody={"DSN":"postgresql://admin:***@127.0.0.1:8812/qdb"} | Error=)"),
      std::string::npos)
      << lines[0].message;
  EXPECT_EQ(lines[0].message.find("s3cret"), std::string::npos);
  EXPECT_EQ(lines[0].message.find("t0ken"), std::string::npos);
}

TEST(Router, PanicAnswers500AndTheNextRequestIsServed) {
  Fixture f(false);
  auto r = f.Serve("GET", "/api/v1/info?token=abc");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"Message":"internal server error"})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body.find("boom"), std::string::npos);
  auto report = f.recovery_log->Lines();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].level, tools::logging::Level::kInfo);
  EXPECT_NE(report[0].message.find("boom in info"), std::string::npos) << report[0].message;
  EXPECT_EQ(report[0].message.find("abc"), std::string::npos) << report[0].message;

  auto next = f.Serve("POST", "/api/v1/load-data", "{}");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "bound");
  // Both were logged, the panicking one with its status 500.
  auto lines = f.request_log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("StatusCode=500"), std::string::npos) << lines[0].message;
}

// The tracing middleware runs first: the request log line carries the
// request's trace, which is the root span's when the caller sent none.
TEST(Router, RequestLogLinesCarryTheRequestTrace) {
  tools::tracing::InitTracer("questdb-extractor", "1.1.0\n");
  auto [root, span] = tools::tracing::GetTracer("cmd").Start(tools::Context::Background(), "Run");
  ASSERT_NE(span, nullptr);
  const std::string root_trace = tools::TraceIdHex(root);
  Fixture f(false);
  f.Serve("POST", "/api/v1/get-columns", "{}", root);
  f.Serve("POST", "/api/v1/get-columns", "{}", root);
  tools::http::Headers h;
  h.Set("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  f.Serve("POST", "/api/v1/get-columns", "{}", root, h);
  auto traces = f.request_log.Traces();
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0], root_trace);
  EXPECT_EQ(traces[1], root_trace);
  EXPECT_EQ(traces[2], "0af7651916cd43dd8448eb211c80319c");
  span->End();
}

TEST(Router, DruidTableAnswers404ForDsnAndRowsAndLogsThem) {
  Fixture f(false, druid_extractor::plugin_api::Routes());
  for (std::string path : {"/api/v1/get-dsn", "/api/v1/get-rows"}) {
    auto r = f.Serve("POST", path, "{}");
    EXPECT_EQ(r.status, 404) << path;
  }
  EXPECT_EQ(f.Serve("POST", "/api/v1/get-columns", "{}").status, 200);
  EXPECT_EQ(f.Serve("GET", "/api/v1/check-connection").status, 404);  // wrong method
  EXPECT_EQ(f.request_log.Lines().size(), 4u);
}

TEST(Router, SwaggerServesNamedFilesOnly) {
  Fixture f(false);
  auto doc = f.Serve("GET", "/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto v = tools::json::Parse(doc.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("info").at("title").as_string(), "");

  auto index = f.Serve("GET", "/swagger/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Swagger UI</title>"), std::string::npos);

  auto bundle = f.Serve("GET", "/swagger/swagger-ui-bundle.js");
  EXPECT_EQ(bundle.status, 200);
  EXPECT_GT(bundle.body.size(), 100000u);

  for (std::string bad : {"/swagger/other.txt", "/swagger/", "/swagger/../swagger/index.html",
                          "/swagger/%2e%2e/%2e%2e/etc/passwd", "/swagger/package.json"}) {
    auto r = f.Serve("GET", bad);
    EXPECT_EQ(r.status, 404) << bad;
    if (r.status == 404 && bad != "/swagger/") {
      EXPECT_EQ(r.body, "Not Found") << bad;
    }
  }
}

}  // namespace
}  // namespace extractor::http
