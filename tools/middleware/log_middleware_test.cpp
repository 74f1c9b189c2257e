#include "tools/middleware/log_middleware.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tools/http/router.hpp"
#include "tools/middleware/log_format.hpp"
#include "tools/testing/in-process-http/in_process_http.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace tools::middleware {
namespace {

using RecordingLogger = tools::testing::RecordingLogger;

// The fields of LogParams that outlive the request.
struct Seen {
  int status;
  std::string path, method, client, errors, body;
  std::int64_t size;
  bool has_keys;
};

struct Fixture {
  RecordingLogger log{logging::Level::kInfo};
  std::vector<Seen> seen;
  std::shared_ptr<http::Engine> engine = http::NewEngine();

  explicit Fixture(bool with_response) {
    LoggerConfig cfg;
    cfg.Logger = &log;
    cfg.SkipPaths = {"/api/health-check", "/api/v1/metrics"};
    cfg.WithResponse = with_response;
    cfg.Formatter = [this](const LogParams& p) {
      seen.push_back({p.StatusCode, p.Path, p.Method, p.ClientIP, p.ErrorMessage, p.ResponseBody,
                      p.BodySize, p.Keys != nullptr && p.Keys->contains("k")});
      return "line " + p.Path;
    };
    engine->Use(LogMiddleware(cfg));
    engine->GET("/api/health-check", [](http::RequestContext& c) { c.String(503, "down"); });
    engine->GET("/nothing", [](http::RequestContext& c) { c.Set("k", 1); });
    engine->POST("/api/v1/get-dsn", [](http::RequestContext& c) {
      c.Data(200, http::kContentTypeJSON,
             R"({"DSN":"postgresql://admin:quest%21db@10.0.0.5:8812/qdb"})");
    });
    engine->POST("/fail", [](http::RequestContext& c) {
      c.AddError(Error("dial postgresql://u:hunter2@db:5432/x failed"));
      c.String(400, "no");
    });
    engine->GET("/stream", [](http::RequestContext& c) {
      std::string chunk(16 * 1024, 'x');
      for (int i = 0; i < 32; ++i) ASSERT_TRUE(c.WriteChunk(chunk));
    });
  }

  http::RecordedResponse Serve(std::string method, std::string target) {
    http::TestRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    return http::ServeForTest(*engine, std::move(req));
  }
};

TEST(LogMiddleware, SkippedPathsAreServedButNotLoggedWhateverTheQuery) {
  Fixture f(false);
  auto r = f.Serve("GET", "/api/health-check?a=1");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "down");
  EXPECT_TRUE(f.log.Lines().empty());
  EXPECT_TRUE(f.seen.empty());
}

TEST(LogMiddleware, QuietHandlerGives200AndSizeMinusOne) {
  Fixture f(true);
  f.Serve("GET", "/nothing?a=1");
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].status, 200);
  EXPECT_EQ(f.seen[0].size, -1);
  EXPECT_EQ(f.seen[0].body, "");
  EXPECT_EQ(f.seen[0].path, "/nothing?a=1");
  EXPECT_EQ(f.seen[0].method, "GET");
  EXPECT_EQ(f.seen[0].client, "192.0.2.1");
  EXPECT_TRUE(f.seen[0].has_keys);
  auto lines = f.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::kInfo);
  EXPECT_EQ(lines[0].message, "line /nothing?a=1");
}

TEST(LogMiddleware, RecordedErrorsGiveAnErrorLineWithSecretsMasked) {
  Fixture f(false);
  f.Serve("POST", "/fail");
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].errors, "Error #01: dial postgresql://u:***@db:5432/x failed\n");
  EXPECT_EQ(f.seen[0].status, 400);
  auto lines = f.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::kError);
}

TEST(LogMiddleware, WithResponseTheBodyIsLoggedMasked) {
  Fixture f(true);
  auto r = f.Serve("POST", "/api/v1/get-dsn?token=abc&x=1");
  // The client still gets the real answer.
  EXPECT_EQ(r.body, R"({"DSN":"postgresql://admin:quest%21db@10.0.0.5:8812/qdb"})");
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].body, R"({"DSN":"postgresql://admin:***@10.0.0.5:8812/qdb"})");
  EXPECT_EQ(f.seen[0].path, "/api/v1/get-dsn?token=***&x=1");
  EXPECT_EQ(f.seen[0].size, static_cast<std::int64_t>(r.body.size()));
}

TEST(LogMiddleware, WithoutResponseNothingIsCaptured) {
  Fixture f(false);
  f.Serve("POST", "/api/v1/get-dsn");
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].body, "");
  EXPECT_GT(f.seen[0].size, 0);
}

TEST(LogMiddleware, AStreamedAnswerIsCapturedOnlyUpToTheCap) {
  Fixture f(true);
  auto r = f.Serve("GET", "/stream");
  EXPECT_EQ(r.body.size(), 32u * 16 * 1024);
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].size, 32 * 16 * 1024);
  EXPECT_EQ(f.seen[0].body.size(), CaptureBuffer::kDefaultCap + CaptureBuffer::kCutMarker.size());
  EXPECT_TRUE(f.seen[0].body.ends_with(CaptureBuffer::kCutMarker));
}

TEST(LogMiddleware, WithoutFormatterEveryMemberIsRendered) {
  RecordingLogger log{logging::Level::kInfo};
  auto engine = http::NewEngine();
  engine->Use(LogMiddleware({&log, nullptr, {}, false}));
  engine->GET("/x", [](http::RequestContext& c) { c.String(201, "ok"); });
  http::TestRequest req;
  req.target = "/x?password=p";
  http::ServeForTest(*engine, std::move(req));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("StatusCode=201"), std::string::npos) << lines[0].message;
  EXPECT_NE(lines[0].message.find("Path=/x?password=***"), std::string::npos) << lines[0].message;
  EXPECT_EQ(lines[0].message.find("password=p"), std::string::npos) << lines[0].message;
}

}  // namespace
}  // namespace tools::middleware
