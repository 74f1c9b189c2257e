#include "platform/backend/service/dependency-service/api/http/router.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "platform/backend/service/dependency-service/api/http/health-check/health_check.hpp"
#include "platform/backend/service/dependency-service/api/http/metrics/metrics.hpp"
#include "platform/backend/service/dependency-service/docs/docs.hpp"
#include "platform/backend/service/dependency-service/internal/server-errors/server_errors.hpp"
#include "platform/backend/service/dependency-service/internal/services/metrics-service/metrics_service.hpp"
#include "tools/middleware/auth/auth.hpp"
#include "tools/server-errors/server_errors.hpp"
#include "tools/testing/in-process-http/in_process_http.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"
#include "tools/types/types.hpp"

namespace depsvc::http {
namespace {

namespace uc = dependencies_use_case;

// Records what the report was asked and answers as told.
class FakeUseCase final : public uc::Interface {
 public:
  // The method is const, so it records into the mutable calls under mu.
  tools::Result<uc::Response> GetDependencies(const tools::Context&,
                                              const uc::EntityType& entity_type,
                                              const uc::ActionType& action_type,
                                              std::uint64_t id) const override {
    std::lock_guard lock(mu);
    calls.push_back({entity_type, action_type, id});
    // The call is recorded before fail is checked, so a failing case still shows what the report
    // was asked; a set fail wins over answer.
    if (fail) return std::unexpected(*fail);
    return answer;
  }

  struct Call {
    std::string entityType, actionType;
    std::uint64_t id;
  };
  mutable std::mutex mu;
  mutable std::vector<Call> calls;
  std::optional<tools::Error> fail;
  uc::Response answer;
};

// Marks every request as identified unless the test says otherwise.
struct Fixture {
  // A fresh fake per Fixture is why the loops below build a new Fixture for every case: calls
  // would otherwise pile up across cases.
  std::shared_ptr<FakeUseCase> useCase = std::make_shared<FakeUseCase>();
  // The rest service and the metrics service both log here, so the error lines checked in
  // OnlyOwnServiceErrorsKeepTheirCode come from this logger.
  tools::testing::RecordingLogger logger{tools::logging::Level::kInfo};
  // Read at request time through the captured this, so setting it after construction, as the first
  // test does, still takes effect; the Fixture must not be moved or copied once built.
  bool identified = true;
  std::shared_ptr<tools::http::Engine> engine;

  explicit Fixture(bool pprof = false) {
    auto rest = rest_service::NewRestService(logger);
    RouterOptions options;
    options.PProfEnabled = pprof;
    // Replaces the manager-client middleware; Next runs even when unidentified, so the 401 below
    // comes from the missing access info further down the chain, not from this lambda.
    options.Authentication = [this](tools::http::RequestContext& c) {
      if (identified)
        c.Set(std::string(tools::middleware::kUserAccessInfoKey), tools::types::UserAccessInfo{});
      c.Next();
    };
    Deps deps;
    deps.HealthCheckHandler = health_check::NewHandler();
    deps.EntityDependencies = entity_dependencies::NewHandler({rest, useCase});
    deps.MetricsHandler = metrics::NewHandler(
        std::shared_ptr<metrics_service::Service>(metrics_service::NewService(logger)), rest);
    // The two-argument NewRouter takes PProfEnabled from the options rather than from the
    // configuration.
    engine = NewRouter(deps, options);
  }

  // Goes through the logging and recovery middlewares as well as the route.
  tools::http::RecordedResponse Get(const std::string& target, tools::http::Headers headers = {}) {
    return tools::http::ServeForTest(*engine,
                                     {.method = "GET", .target = target, .headers = headers});
  }
};

// The trace id written into every error body here, since no tracing middleware fills one in.
const std::string kZeros(32, '0');

TEST(DependencyRoute, WithoutIdentityAnswers401AndNeverAsksTheReport) {
  Fixture f;
  f.identified = false;
  auto r = f.Get("/api/v1/entity/dataset-local/deleted/42/dependencies");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(
      r.body,
      R"({"code":"unauthorized","httpCode":401,"title":"Unauthorized","message":"authentication required","traceID":")" +
          kZeros + "\"}");
  // The route stops before the report is asked.
  EXPECT_TRUE(f.useCase->calls.empty());
}

TEST(DependencyRoute, BindsThePathAndAlwaysAsksForDeleted) {
  Fixture f;
  f.useCase->answer.Rows["widget"] = {uc::Entity{"widget", 7, "w", std::nullopt}};
  // "anything" is not a known action, yet still answers 200.
  for (std::string action : {"deleted", "affected", "anything"}) {
    auto r = f.Get("/api/v1/entity/dataset-local/" + action + "/42/dependencies");
    EXPECT_EQ(r.status, 200) << action;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body,
              R"({"rows":{"widget":[{"entity_type":"widget","id":7,"name":"w","icon":null}]}})");
  }
  // One call per request, and each asked for "deleted" whatever the path's action was.
  ASSERT_EQ(f.useCase->calls.size(), 3u);
  for (const auto& call : f.useCase->calls) {
    EXPECT_EQ(call.entityType, "dataset-local");
    EXPECT_EQ(call.actionType, "deleted");
    EXPECT_EQ(call.id, 42u);
  }
}

TEST(DependencyRoute, PathErrors) {
  struct Case {
    std::string id;
    int status;
    std::string title;
    bool hasErrorKey;
  };
  // "0" parses but fails validation (400); text, a sign or 2^64, one past the largest uint64, fail
  // binding and come out as unhandled (500).
  for (const Case& tc :
       {Case{"0", 400, "Validation request error", true}, Case{"abc", 500, "Unhandled error", true},
        Case{"-1", 500, "Unhandled error", true}, Case{"+5", 500, "Unhandled error", true},
        Case{"18446744073709551616", 500, "Unhandled error", true}}) {
    Fixture f;
    auto r = f.Get("/api/v1/entity/widget/deleted/" + tc.id + "/dependencies");
    EXPECT_EQ(r.status, tc.status) << tc.id;
    EXPECT_NE(r.body.find("\"title\":\"" + tc.title + "\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"traceID\":\"" + kZeros + "\""), std::string::npos) << r.body;
    // Neither kind of failure lists field errors under an "errors" key.
    EXPECT_EQ(r.body.find("\"errors\""), std::string::npos) << r.body;
    EXPECT_TRUE(f.useCase->calls.empty()) << tc.id;
  }
  // The binder's text names the value it could not read.
  for (const auto& [id, error] : std::vector<std::pair<std::string, std::string>>{
           {"+5", R"(uri parameter id: parsing \"+5\": not an integer)"},
           {"abc", R"(uri parameter id: parsing \"abc\": not an integer)"},
           {"18446744073709551616",
            R"(uri parameter id: parsing \"18446744073709551616\": value out of range)"}}) {
    Fixture f;
    auto r = f.Get("/api/v1/entity/widget/deleted/" + id + "/dependencies");
    EXPECT_NE(r.body.find("\"error\":\"" + error + "\""), std::string::npos) << r.body;
  }
  // The validation answer repeats "validation error" as code, message and error.
  Fixture f;
  auto r = f.Get("/api/v1/entity/widget/deleted/0/dependencies");
  EXPECT_EQ(
      r.body,
      R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"validation error","error":"validation error","traceID":")" +
          kZeros + "\"}");
}

TEST(DependencyRoute, OnlyOwnServiceErrorsKeepTheirCode) {
  struct Case {
    std::string name;
    tools::Error err;
    int status;
    std::string body;
  };
  // Wrapped twice, the service's own BadRequest still answers with its own code, message and
  // cause.
  const tools::Error own = server_errors::BadRequest("bad id", tools::Error("id out of range"))
                               .Wrap("use case GetDependencies failed")
                               .Wrap("outer failed");
  const tools::Error gateway =
      tools::server_errors::BadGatewayError("dashboard").Wrap("dashboard call failed");
  const tools::Error leaf("boom");
  // The toolkit's gateway error loses its code and becomes a 500 that shows only its cause's text;
  // a plain error gets a 500 without an "error" key.
  std::vector<Case> cases = {
      {"own", own, 400,
       R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"bad id","error":"id out of range","traceID":")" +
           kZeros + "\"}"},
      {"toolkit", gateway, 500,
       R"({"code":"","httpCode":500,"title":"Unhandled error","message":"internal server error","error":")" +
           gateway.Cause()->Text() + R"(","traceID":")" + kZeros + "\"}"},
      {"leaf", leaf, 500,
       R"({"code":"","httpCode":500,"title":"Unhandled error","message":"internal server error","traceID":")" +
           kZeros + "\"}"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    f.useCase->fail = tc.err;
    auto r = f.Get("/api/v1/entity/widget/deleted/5/dependencies");
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    // Unhandled errors are logged with their whole text; own ones are not.
    auto lines = f.logger.Lines();
    // Each 500 writes exactly one error line with the error's whole wrapped text.
    if (tc.status == 500) {
      ASSERT_EQ(lines.size(), 1u) << tc.name;
      EXPECT_EQ(lines[0].level, tools::logging::Level::kError);
      EXPECT_EQ(lines[0].message, tc.err.Text());
    } else {
      EXPECT_TRUE(lines.empty()) << tc.name;
    }
  }
}

TEST(DependencyRoute, TraceIdStaysZeroWithIncomingTraceContext) {
  Fixture f;
  f.useCase->fail = tools::Error("boom");
  tools::http::Headers h;
  // A valid incoming trace context does not change the trace id of the answer.
  h.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  auto r = f.Get("/api/v1/entity/widget/deleted/5/dependencies", h);
  EXPECT_NE(r.body.find("\"traceID\":\"" + kZeros + "\""), std::string::npos) << r.body;
}

TEST(Routes, HealthMetricsSwaggerAndUnknown) {
  // The documentation is registered before the request, so the swagger route has a doc.json to
  // serve.
  docs::Register();
  Fixture f;
  auto health = f.Get("/api/health-check");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"success\":1"), std::string::npos);
  auto metrics = f.Get("/api/v1/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("\"memory\":"), std::string::npos);
  auto doc = f.Get("/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find("/api/v1/entity/{entity_type}/{action_type}/{id}/dependencies"),
            std::string::npos);
  // The dependency path without its last segment is not routed.
  EXPECT_EQ(f.Get("/api/v1/entity/widget/deleted/5").status, 404);
  // Profiling is off by default, so its routes answer 404.
  EXPECT_EQ(f.Get("/debug/pprof/cmdline").status, 404);
}

TEST(Routes, ProfilingRoutesOnlyWhenEnabled) {
  Fixture f(true);
  auto cmdline = f.Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // The command line holds the test program's own name.
  EXPECT_NE(cmdline.body.find("depsvc_http_test"), std::string::npos);
  EXPECT_EQ(f.Get("/debug/pprof/").status, 200);
  auto symbol = f.Get("/debug/pprof/symbol");
  EXPECT_EQ(symbol.body, "num_symbols: 1\n");
  // A CPU profile this long is refused with 400 before profiling starts.
  auto tooLong = f.Get("/debug/pprof/profile?seconds=100000");
  EXPECT_EQ(tooLong.status, 400);
}

// A profile cannot be written when the temporary folder is not one: the
// request gets the profiler's failure answer.
TEST(Routes, ProfileWithoutATemporaryFolderFails) {
  Fixture f(true);
  // Points TMPDIR at a file for the life of the guard and afterwards restores the old value, or
  // unsets it if there was none, so other tests see the environment unchanged.
  struct TmpDir {
    std::optional<std::string> saved;
    TmpDir() {
      if (const char* v = std::getenv("TMPDIR")) saved = v;
      ::setenv("TMPDIR", "/dev/null", 1);
    }
    ~TmpDir() { saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR"); }
  };
  // Invoked at once, so the guard ends, and TMPDIR is restored, before the assertions run.
  auto profile = [&] {
    TmpDir not_a_folder;
    return f.Get("/debug/pprof/profile?seconds=1");
  }();
  EXPECT_EQ(profile.status, 500);
  EXPECT_EQ(profile.body, "Could not enable CPU profiling: temporary folder: Not a directory");
}

}  // namespace
}  // namespace depsvc::http

namespace depsvc::http {
namespace {

// The report is written as the JSON of its record, byte for byte, and stops
// when the walk's bound has passed.
TEST(DependencyReport, IsWrittenAsItsRecordUnlessTheBoundHasPassed) {
  // Three reports: no rows, one type with an empty list, and many rows including quotes, angle
  // brackets, a null icon and 5000 rows of one type.
  std::vector<uc::Response> reports(3);
  reports[1].Rows["users"];
  reports[2].Rows["dashboard-project"] = {uc::Entity{"dashboard-project", 1, "p \"<1>\"", "i"},
                                          uc::Entity{"dashboard-project", 2, "p2", std::nullopt}};
  reports[2].Rows["widget"] = {uc::Entity{"widget", 3, "w", std::nullopt}};
  for (std::uint64_t i = 0; i < 5000; ++i)
    reports[2].Rows["svg"].push_back(uc::Entity{"svg", i, "s", std::nullopt});
  for (const auto& report : reports) {
    auto body = entity_dependencies::encodeReport(tools::Context::Background(), report);
    ASSERT_TRUE(body) << body.error().Text();
    // Byte-for-byte equal to the plain marshal, empty lists included.
    EXPECT_EQ(*body, *tools::json::Marshal(report));
  }
  auto [ended, cancel] = tools::Context::Background().WithCancel();
  // The context is cancelled before encoding starts, so encodeReport fails with the context's own
  // error text instead of writing a body.
  cancel();
  auto body = entity_dependencies::encodeReport(ended, reports[2]);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "context canceled");
}

}  // namespace
}  // namespace depsvc::http
