/*
 * Drives the rest service through an in-process HTTP engine. Serve registers one handler that may
 * bind a Req and then answers an error, behind an outer handler that counts the errors recorded on
 * the request. It returns the response, the log lines and the bound record. The tests check the
 * JSON error body for each kind of error, the single masked log line, the trace identifier taken
 * from the request span, trimming during Bind, and the step prefix on Bind errors.
 */
#include "platform/backend/extractor/internal/tools/rest-service/rest_service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "tools/core/trace.hpp"
#include "tools/http/router.hpp"
#include "tools/server-errors/server_errors.hpp"
#include "tools/testing/in-process-http/in_process_http.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace extractor::rest_service {
namespace {

namespace se = tools::server_errors;
using tools::http::RequestContext;

using tools::testing::RecordingLogger;

// A nested element whose value must be present; Req's validation reaches it through the "dive"
// rule on connect_fields.
struct Field {
  std::string Name;
  std::string Value;
};
inline auto JsonFields(std::type_identity<Field>) {
  return std::tuple{tools::json::Field("name", &Field::Name),
                    tools::json::Field("value", &Field::Value)};
}
inline auto ValidationFields(std::type_identity<Field>) {
  return std::tuple{
      tools::validator::Field("Name", &Field::Name, {.json = "name"}),
      tools::validator::Field("Value", &Field::Value, {.json = "value", .binding = "required"})};
}

// Id must be above zero, User is trimmed by the sanitiser, and each connect field is validated in
// turn.
struct Req {
  std::int64_t Id = 0;
  std::string User;
  std::vector<Field> ConnectFields;
};
inline auto JsonFields(std::type_identity<Req>) {
  return std::tuple{tools::json::Field("id", &Req::Id), tools::json::Field("user", &Req::User),
                    tools::json::Field("connect_fields", &Req::ConnectFields)};
}
inline auto ValidationFields(std::type_identity<Req>) {
  return std::tuple{tools::validator::Field("Id", &Req::Id, {.json = "id", .binding = "gt=0"}),
                    tools::validator::Field("User", &Req::User, {.json = "user", .mod = "trim"}),
                    tools::validator::Field("ConnectFields", &Req::ConnectFields,
                                            {.json = "connect_fields", .binding = "dive"})};
}

// The body expected for any error that is not a ServiceError: the fixed internal-error record,
// with no error text and no trace identifier.
constexpr std::string_view kInternalBody =
    R"({"Type":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})";

struct Served {
  tools::http::RecordedResponse resp;
  std::vector<RecordingLogger::Line> log;
  std::size_t recorded_errors = 0;
  std::optional<Req> bound;
};

// Serves one request whose handler binds a Req (when bind is set) and answers
// the error that fails (the bind's, or the given one).
Served Serve(std::optional<tools::Error> fail, std::string body = "", tools::Context base = {}) {
  // At level kInfo every line the service logs is kept, so the tests can prove there is exactly
  // one.
  RecordingLogger log{tools::logging::Level::kInfo};
  auto svc = NewRestService(log);
  Served out;
  auto engine = tools::http::NewEngine();
  engine->POST(
      "/x",
      [&](RequestContext& c) {
        c.Next();
        out.recorded_errors = c.Errors().size();
      },
      [&](RequestContext& c) {
        // An empty body skips binding, so an error-only case reaches its given error directly; a
        // bind failure is answered in its place.
        if (!body.empty()) {
          Req rec;
          if (auto st = svc->Bind(c, rec); !st) {
            svc->ResponseError(c, st.error());
            return;
          }
          out.bound = rec;
        }
        if (fail) {
          svc->ResponseError(c, *fail);
          return;
        }
        c.String(200, "ok");
      });
  tools::http::TestRequest req;
  req.method = "POST";
  req.target = "/x";
  req.body = body;
  req.ctx = base;
  out.resp = tools::http::ServeForTest(*engine, std::move(req));
  out.log = log.Lines();
  return out;
}

TEST(RestService, ErrorBodies) {
  // With no span on the request context, the trace identifier in the body is 32 zeros.
  const std::string zeros(32, '0');
  // Each case gives an error to answer or a body to bind. A ServiceError with HttpCode 0 is
  // answered with status 500 but keeps 0 in its body. Undecodable bodies give the internal body,
  // while a validation failure gives 400 with errors keyed by JSON path.
  struct Case {
    std::string name;
    std::optional<tools::Error> err;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"service error under two wrappers",
       se::BadRequest("bad credentials", tools::Error("password authentication failed"))
           .Wrap("plugin_use_case GetColumns Connect failed")
           .Wrap("outer failed"),
       "", 400,
       R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"bad credentials","error":"password authentication failed","traceID":")" +
           zeros + R"("})"},
      {"service error without source or details", se::BadGatewayError("manager down"), "", 502,
       R"({"code":"bad gateway","httpCode":502,"title":"manager down","message":"","traceID":")" +
           zeros + R"("})"},
      {"service error with a status HTTP cannot carry",
       se::AsError(se::ServiceError{"bad request", "Bad request", "m", 0, std::nullopt, nullptr}),
       "", 500,
       R"({"code":"bad request","httpCode":0,"title":"Bad request","message":"m","traceID":")" +
           zeros + R"("})"},
      {"plain error",
       tools::Error("dial tcp 10.0.0.1:8812: connection refused").Wrap("connect failed"), "", 500,
       std::string(kInternalBody)},
      {"malformed JSON body", std::nullopt, R"({"id": 1, "user": "secret-in-body)", 500,
       std::string(kInternalBody)},
      {"wrong kind in body", std::nullopt, R"({"id": "one"})", 500, std::string(kInternalBody)},
      {"validation failure with its field path", std::nullopt,
       R"({"id": 0, "connect_fields": [{"name": "host", "value": ""}]})", 400,
       R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"validation error","errors":{"connect_fields.0.value":{"key":"required","condition":""},"id":{"key":"gt","condition":"0"}},"traceID":")" +
           zeros + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Serve(c.err, c.body);
    EXPECT_EQ(s.resp.status, c.status);
    EXPECT_EQ(s.resp.body, c.want);
    EXPECT_EQ(s.resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // Logged once with the full text; the request itself records no error.
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_EQ(s.log[0].level, tools::logging::Level::kError);
    EXPECT_TRUE(s.log[0].message.starts_with("rest-service ResponseError: ")) << s.log[0].message;
    EXPECT_EQ(s.recorded_errors, 0u);
    // A body that cannot be decoded is never quoted, neither in the answer nor in the log.
    EXPECT_EQ(s.log[0].message.find("secret-in-body"), std::string::npos);
  }
}

TEST(RestService, LogLineCarriesTheWholeChainWithPasswordsMasked) {
  // The log line keeps the wrapper text and the service error's text in full, with the password in
  // the connection URL replaced by ***.
  auto s = Serve(
      se::BadRequest("bad credentials", tools::Error("connect postgresql://u:hunter2@h/d failed"))
          .Wrap("plugin_use_case GetColumns Connect failed"));
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0].message,
            "rest-service ResponseError: plugin_use_case GetColumns Connect failed: [bad request] "
            "- Bad request: bad "
            "credentials, error: connect postgresql://u:***@h/d failed");
}

TEST(RestService, TraceIdComesFromTheRequestSpan) {
  tools::SpanContext span;
  // Trace bytes 1 to 16 give the expected hex text 0102…0f10.
  for (int i = 0; i < 16; ++i) span.trace_id[i] = static_cast<std::uint8_t>(i + 1);
  span.span_id[0] = 1;
  auto s = Serve(se::BadRequest("m", std::nullopt), "",
                 tools::ContextWithSpan(tools::Context::Background(), span));
  auto v = tools::json::Parse(s.resp.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("traceID").as_string(), "0102030405060708090a0b0c0d0e0f10");
}

TEST(RestService, BindSanitisesAndFillsTheRecord) {
  auto s =
      Serve(std::nullopt,
            R"({"id": 7, "user": "  bob  ", "connect_fields": [{"name": "host", "value": "h"}]})");
  EXPECT_EQ(s.resp.status, 200);
  ASSERT_TRUE(s.bound);
  EXPECT_EQ(s.bound->Id, 7);
  EXPECT_EQ(s.bound->User, "bob");
  ASSERT_EQ(s.bound->ConnectFields.size(), 1u);
  EXPECT_TRUE(s.log.empty());
}

TEST(RestService, BindErrorsAreWrappedByStep) {
  RecordingLogger log{tools::logging::Level::kInfo};
  auto svc = NewRestService(log);
  auto engine = tools::http::NewEngine();
  std::vector<std::string> texts;
  // This handler writes no answer; it only records each Bind error's text, or an empty string on
  // success.
  engine->POST("/x", [&](RequestContext& c) {
    Req rec;
    auto st = svc->Bind(c, rec);
    texts.push_back(st ? "" : st.error().Text());
  });
  // "{" fails decoding, while {"id": 0} decodes but fails gt=0, so each body stops at a different
  // step.
  for (std::string body : {"{", R"({"id": 0})"}) {
    tools::http::TestRequest req;
    req.method = "POST";
    req.target = "/x";
    req.body = body;
    tools::http::ServeForTest(*engine, std::move(req));
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].starts_with("rest_service service Bind ShouldBindWith failed: "))
      << texts[0];
  EXPECT_TRUE(texts[1].starts_with("rest_service service Bind Validate failed: ")) << texts[1];
}

}  // namespace
}  // namespace extractor::rest_service
