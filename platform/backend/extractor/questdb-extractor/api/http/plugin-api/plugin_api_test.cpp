// The extractor interface of questdb-extractor end to end: the shared HTTP
// handlers over the QuestDB use case and back end, against the real
// PostgreSQL server and the scripted wire fake.

#include "platform/backend/extractor/api/http/plugin-api/plugin_api.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "platform/backend/extractor/api/http/router.hpp"
#include "platform/backend/extractor/internal/tools/rest-service/rest_service.hpp"
#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"
#include "tools/http/server.hpp"
#include "tools/http/testing.hpp"
#include "tools/testing/fake-pg/fake_pg.hpp"

namespace {

using namespace std::chrono_literals;
using tools::Context;
namespace fake = tools::testing::fake_pg;
namespace ps = questdb_extractor::plugin_service;
namespace uc = questdb_extractor::plugin_use_case;

class QuietLogger : public tools::logging::Logger {
 public:
  void Log(const Context&, tools::logging::Level, std::string) const override {}
};

std::string ConnJson(const std::string& host, const std::string& port, const std::string& db,
                     const std::string& user, const std::string& password) {
  return fmt::format(
      R"("connect_fields":[{{"name":"host","value":{}}},{{"name":"port","value":{}}},)"
      R"({{"name":"database","value":{}}},{{"name":"login","value":{}}},{{"name":"password","value":{}}}])",
      tools::json::Quote(host), tools::json::Quote(port), tools::json::Quote(db),
      tools::json::Quote(user), tools::json::Quote(password));
}

std::string RealConnJson(const std::string& password_override = "") {
  auto real = fake::RealServerFromEnv();
  if (!real) {
    ADD_FAILURE() << real.error().Text();
    return ConnJson("", "", "", "", "");
  }
  return ConnJson(real->host, real->port, real->database, real->user,
                  password_override.empty() ? real->password : password_override);
}

std::string Body(const std::string& conn, const std::string& sql, int limit) {
  return fmt::format(
      R"({{{},"query_fields":[{{"name":"sql","value":{}}}],"columns":[],"limit":{}}})", conn,
      tools::json::Quote(sql), limit);
}

struct Api {
  // Readers run on detached threads and each holds the back end while it runs;
  // no reader may outlive its test.
  ~Api() {
    for (int i = 0; i < 500 && svc.use_count() > 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(svc.use_count(), 2) << "a reader is still running";
  }

  QuietLogger quiet;
  std::shared_ptr<ps::Interface> svc = ps::NewPluginService();
  std::shared_ptr<extractor::plugin_api::Handler> handler = extractor::plugin_api::NewHandler(
      extractor::rest_service::NewRestService(quiet),
      std::shared_ptr<uc::Interface>(uc::NewUseCase(svc)),
      {extractor::plugin_api::WithLogger(std::make_shared<QuietLogger>())});
  std::shared_ptr<tools::http::Engine> engine = [this] {
    auto e = tools::http::NewEngine();
    extractor::http::registerHandlers(*e, nullptr, handler, nullptr);
    return e;
  }();

  tools::http::RecordedResponse Post(const std::string& path, const std::string& body) {
    tools::http::TestRequest req;
    req.method = "POST";
    req.target = path;
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    return tools::http::ServeForTest(*engine, std::move(req));
  }
};

TEST(QuestdbLoadDataRoute, StreamsChunksFromTheRealServer) {
  Api api;
  auto r = api.Post(
      "/api/v1/load-data",
      Body(RealConnJson(), "select g as n, 'v' || g as s from generate_series(1, 5) g;", 2));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(
      r.body,
      R"({"data":[{"n":1,"s":"v1"},{"n":2,"s":"v2"}],"progress":0,"total":0,"complete":false,"error":""})"
      R"({"data":[{"n":3,"s":"v3"},{"n":4,"s":"v4"}],"progress":0,"total":0,"complete":false,"error":""})"
      R"({"data":[{"n":5,"s":"v5"}],"progress":0,"total":0,"complete":true,"error":""})");
}

TEST(QuestdbLoadDataRoute, WrongCredentialsGiveOneErrorChunk) {
  Api api;
  auto r = api.Post("/api/v1/load-data", Body(RealConnJson("wrong-password"), "select 1", 2));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-ndjson");
  auto v = tools::json::Parse(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_TRUE(v->at("data").is_null());
  EXPECT_FALSE(v->at("complete").as_bool());
  std::string error(v->at("error").as_string());
  EXPECT_TRUE(error.starts_with("[bad request] - Bad request: bad credentials, error: ")) << error;
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
}

TEST(QuestdbGetColumnsRoute, QuestDBSyntaxErrorIsAValidationAnswer) {
  fake::Options o;
  o.script = [](std::string_view) {
    fake::Reply r;
    r.parse_error = fake::ServerError{"ERROR", "00000", "unexpected token [frm]"};
    return r;
  };
  auto server = fake::Server::Start(std::move(o));
  ASSERT_TRUE(server);
  Api api;
  auto r = api.Post(
      "/api/v1/get-columns",
      fmt::format(R"({{{},"query_fields":[{{"name":"sql","value":"select * frm t"}}]}})",
                  ConnJson((*server)->Host(), (*server)->PortText(), "qdb", "admin", "quest")));
  EXPECT_EQ(r.status, 400);
  auto v = tools::json::Parse(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_EQ(v->at("code").as_string(), "validation error");
  EXPECT_EQ(v->at("message").as_string(), "syntax error: unexpected token [frm]");
  EXPECT_EQ(*tools::json::Marshal(v->at("errors")),
            R"({"query":{"key":"syntax error","condition":""}})");
  EXPECT_EQ(v->as_object().count("error"), 0u) << r.body;
}

TEST(QuestdbGetRowsRoute, FirstPageWithTotal) {
  Api api;
  auto r = api.Post(
      "/api/v1/get-rows",
      fmt::format(R"({{{},"query_fields":[{{"name":"sql","value":{}}}],"limit":2,"offset":0,)"
                  R"("order_by":"n","sort_order":2}})",
                  RealConnJson(),
                  tools::json::Quote("select g as n from generate_series(1, 7) g")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"rows":[{"n":7},{"n":6}],"total":7})");
}

// ---- a client that leaves in the middle of a stream ----------------------------------

int Backends(ps::Connection& observer, const std::string& marker) {
  auto rows = observer.Query(
      Context::Background(),
      "select count(*) from pg_stat_activity where pid <> pg_backend_pid() and query like '%" +
          marker + "%'");
  if (!rows) {
    ADD_FAILURE() << rows.error().Text();
    return -1;
  }
  int n = -1;
  if (*(*rows)->Next(Context::Background())) n = std::stoi(std::string((*rows)->Text(0)));
  while (*(*rows)->Next(Context::Background())) {
  }
  return n;
}

TEST(QuestdbLoadDataRoute, ClientLeavingStopsTheQueryWithinASecond) {
  Api api;
  auto observer = api.svc->Connect(Context::Background(), [] {
    auto real = fake::RealServerFromEnv();
    return real ? ps::Fields{{"host", real->host, {}},
                             {"port", real->port, {}},
                             {"database", real->database, {}},
                             {"login", real->user, {}},
                             {"password", real->password, {}}}
                : ps::Fields{};
  }());
  ASSERT_TRUE(observer) << observer.error().Text();

  auto server =
      tools::http::NewServer(api.engine, tools::http::ServerConfig{.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(server->Listen());
  std::thread serving([&] { (void)server->Start(Context::Background()); });

  const std::string marker = fmt::format("h7gone{}", std::random_device{}());
  const std::string body = Body(
      RealConnJson(),
      fmt::format("select g, g * 3 from generate_series(1, 5000000) g /* {} */", marker), 1000);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server->Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = fmt::format(
      "POST /api/v1/load-data HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Read until the first chunk object is in.
  std::string got;
  char buf[4096];
  while (got.find("\"complete\":false") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  EXPECT_EQ(Backends(**observer, marker), 1);

  auto start = std::chrono::steady_clock::now();
  ::close(fd);
  int left = 1;
  while (left != 0 && std::chrono::steady_clock::now() - start < 1s) {
    left = Backends(**observer, marker);
    if (left != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left, 0) << "the query still runs one second after the client left";

  EXPECT_TRUE(api.svc->CloseConnect(Context::Background(), std::move(*observer)));
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  (void)server->Shutdown(ctx);
  serving.join();
}

}  // namespace
