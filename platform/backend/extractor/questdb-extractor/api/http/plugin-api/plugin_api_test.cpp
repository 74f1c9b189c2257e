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

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <regex>
#include <thread>

#include "platform/backend/extractor/api/http/router.hpp"
#include "platform/backend/extractor/internal/tools/rest-service/rest_service.hpp"
#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"
#include "tools/http/server.hpp"
#include "tools/testing/fake-pg/fake_pg.hpp"
#include "tools/testing/in-process-http/in_process_http.hpp"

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
  Api() = default;
  explicit Api(std::shared_ptr<ps::Interface> backend) : svc(std::move(backend)) {}
  // A reader holds the back end while it runs, and the handler joins it
  // before it returns: no reader outlives its request.
  ~Api() { EXPECT_EQ(svc.use_count(), 2) << "a reader outlived its request"; }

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

// ---- values: exact numbers, values without a JSON form ------------------------------

std::string GetRowsBody(const std::string& sql) {
  return fmt::format(
      R"({{{},"query_fields":[{{"name":"sql","value":{}}}],"limit":0,"offset":0,"order_by":"","sort_order":0}})",
      RealConnJson(), tools::json::Quote(sql));
}

// Doubles that are easy to get wrong: 17 significant digits, halfway cases
// between two doubles, subnormals, the largest and smallest finite values.
const std::vector<std::string>& HardDoubles() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> v = {
        "14871.466378840501",
        "-906430.6559967041",
        "-2.5e-300",
        "0.1",
        "0.30000000000000004",
        "3.3333333333333335",
        "1e23",
        "8.98846567431158e307",
        "1.7976931348623157e308",
        "-1.7976931348623157e308",
        "2.2250738585072014e-308",
        "2.225073858507201e-308",
        "4.9406564584124654e-324",
        "5e-324",
        "1.23e-310",
        "2.4703282292062328e-324",
        "9007199254740993",
        "9007199254740995",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203126",
        "0.000001",
        "1e-7",
        "1e21",
        "123456789012345678901234567890",
        "-0.0",
    };
    // And a seeded batch of random doubles in their shortest text.
    std::mt19937_64 random(20261216);
    while (v.size() < 400) {
      const double d = std::bit_cast<double>(random());
      if (!std::isfinite(d)) continue;
      char buf[32];
      v.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
    }
    return v;
  }();
  return values;
}

double ReadDouble(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
  return d;
}

// The query of the table: per value its index i, the value as float8 (d) and
// as numeric (n), and, as the server spells them, their texts (dt, nt).
std::string HardDoublesQuery() {
  std::string values;
  for (std::size_t i = 0; i < HardDoubles().size(); ++i)
    values += fmt::format("{}({}, '{}')", i ? "," : "", i, HardDoubles()[i]);
  return "select i, v::float8 as d, v::numeric as n, v::float8::text as dt, v::numeric::text as nt "
         "from (values " +
         values + ") t(i, v) order by i";
}

// Checks the rows of a load-data chunk or a get-rows page: every float8 reads
// back as the same double the server holds, every numeric is the server's
// exact text.
void ExpectExactRows(const std::string& body) {
  static const std::regex row(
      R"re(\{"d":([^,]*),"dt":"([^"]*)","i":([0-9]+),"n":([^,]*),"nt":"([^"]*)"\})re");
  std::size_t seen = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator();
       ++it, ++seen) {
    const auto& m = *it;
    const std::string& input = HardDoubles().at(std::stoul(m[3].str()));
    const double server = ReadDouble(m[2].str());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ReadDouble(m[1].str())),
              std::bit_cast<std::uint64_t>(server))
        << input << ": float8 written as " << m[1].str() << ", the server holds " << m[2].str();
    EXPECT_EQ(m[4].str(), m[5].str()) << input << ": numeric";
  }
  EXPECT_EQ(seen, HardDoubles().size()) << body.substr(0, 300);
}

TEST(QuestdbValueRoutes, HardDoublesAndNumericsKeepTheServersValue) {
  Api api;
  const std::string sql = HardDoublesQuery();
  auto load = api.Post("/api/v1/load-data", Body(RealConnJson(), sql, 0));
  ASSERT_EQ(load.status, 200);
  ASSERT_TRUE(load.body.ends_with(R"(],"progress":0,"total":0,"complete":true,"error":""})"))
      << load.body.substr(0, 300);
  ExpectExactRows(load.body);

  auto rows = api.Post("/api/v1/get-rows", GetRowsBody(sql));
  ASSERT_EQ(rows.status, 200) << rows.body;
  ExpectExactRows(rows.body);
  // Both routes write each row the same way.
  const auto load_rows = load.body.substr(9, load.body.find("],\"progress\"") - 9);
  EXPECT_EQ(rows.body, "{\"rows\":[" + load_rows +
                           "],\"total\":" + std::to_string(HardDoubles().size()) + "}");
}

TEST(QuestdbValueRoutes, NumbersInJsonColumnsKeepTheirValue) {
  // json keeps the text as it was given, jsonb as the server normalises it:
  // either way each number reads back as the double of the server's text.
  std::string values;
  for (std::size_t i = 0; i < HardDoubles().size(); ++i)
    values += fmt::format("{}({}, '{}')", i ? "," : "", i, HardDoubles()[i]);
  const std::string sql =
      "select i, ('{\"x\": ' || v || '}')::json as j, ('[' || v || ']')::jsonb as b, "
      "('[' || v || ']')::jsonb::text as bt from (values " +
      values + ") t(i, v) order by i";
  static const std::regex row(
      R"re(\{"b":\[([^\]]*)\],"bt":"\[([^\]]*)\]","i":([0-9]+),"j":\{"x":([^}]*)\}\})re");
  Api api;
  auto load = api.Post("/api/v1/load-data", Body(RealConnJson(), sql, 0));
  auto rows = api.Post("/api/v1/get-rows", GetRowsBody(sql));
  for (const auto* body : {&load.body, &rows.body}) {
    std::size_t seen = 0;
    for (auto it = std::sregex_iterator(body->begin(), body->end(), row);
         it != std::sregex_iterator(); ++it, ++seen) {
      const auto& m = *it;
      const std::string& input = HardDoubles().at(std::stoul(m[3].str()));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(ReadDouble(m[4].str())),
                std::bit_cast<std::uint64_t>(ReadDouble(input)))
          << "json " << input << " written as " << m[4].str();
      EXPECT_EQ(std::bit_cast<std::uint64_t>(ReadDouble(m[1].str())),
                std::bit_cast<std::uint64_t>(ReadDouble(m[2].str())))
          << "jsonb " << m[2].str() << " written as " << m[1].str();
    }
    EXPECT_EQ(seen, HardDoubles().size()) << body->substr(0, 300);
  }
}

// A json value reaches the client as the same JSON value, whatever the
// database accepts: numbers with any exponent, nesting of any depth, an
// escaped UTF-16 half that the json type keeps. Both routes alike.
TEST(QuestdbValueRoutes, JsonValuesReachTheClientAsTheSameValue) {
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  struct Case {
    std::string text;  // as the server is given it
    std::string want;  // as the client gets it
  };
  const std::map<std::string, std::vector<Case>> cases = {
      {"json",
       {
           {R"({"x": 0e2147483648})", R"({"x":0})"},
           {"[0e99999999999999999999, 0.000e-99999999999999999999]", "[0,0]"},
           {"[1e-2147483648, -1e-99999999999999999999]", "[0,-0]"},
           {"[0.00003e-319, 100e-326, 1000e-326]", "[5e-324,0,1e-323]"},
           {"[8.8574733959e+20, 885747339590000050176]",
            "[885747339590000000000,885747339590000000000]"},
           {"[-9223372036854775809, -9223372036854775808, 18446744073709551616]",
            "[-9223372036854776000,-9223372036854775808,18446744073709552000]"},
           {R"("\ud800")", R"("\ud800")"},
           {R"({"a": "x\udc00y\ud83d\ude00"})", "{\"a\":\"x\\udc00y\xF0\x9F\x98\x80\"}"},
           {deep, deep},
           {R"({"a": 1, "a": {"b": [true, null]}})", R"({"a":1,"a":{"b":[true,null]}})"},
       }},
      {"jsonb",
       {
           {"[8.8574733959e+20, 123456789012345678901]",
            "[885747339590000000000,123456789012345680000]"},
           {deep, deep},
           {R"({"b": "<&>", "a": 1.50})", R"({"a":1.5,"b":"\u003c\u0026\u003e"})"},
       }},
  };
  for (const auto& [type, list] : cases) {
    SCOPED_TRACE(type);
    std::string values, want_rows;
    for (std::size_t i = 0; i < list.size(); ++i) {
      values += fmt::format("{}({}, $${}$$)", i ? "," : "", i, list[i].text);
      want_rows += fmt::format("{}{{\"i\":{},\"v\":{}}}", i ? "," : "", i, list[i].want);
    }
    const std::string sql =
        "select i, v::" + type + " as v from (values " + values + ") t(i, v) order by i";
    Api api;
    auto load = api.Post("/api/v1/load-data", Body(RealConnJson(), sql, 0));
    EXPECT_EQ(load.status, 200);
    EXPECT_EQ(load.body, "{\"data\":[" + want_rows +
                             "],\"progress\":0,\"total\":0,\"complete\":true,\"error\":\"\"}");
    auto rows = api.Post("/api/v1/get-rows", GetRowsBody(sql));
    EXPECT_EQ(rows.status, 200);
    EXPECT_EQ(rows.body,
              "{\"rows\":[" + want_rows + "],\"total\":" + std::to_string(list.size()) + "}");
  }
}

// float8, float4 and numeric values from 2^53 to 1e21 come out in their
// shortest text, plain.
TEST(QuestdbValueRoutes, LargeFloatsComeOutInTheirShortestText) {
  const std::string sql =
      "select '8.8574733959e+20'::float8 as a, '1.2345679e+20'::float4 as b, "
      "'-9.223372036854776e+18'::float8 as c, '9007199254740993'::float8 as d";
  const std::string row =
      R"({"a":885747339590000000000,"b":123456790000000000000,"c":-9223372036854776000,)"
      R"("d":9007199254740992})";
  Api api;
  auto load = api.Post("/api/v1/load-data", Body(RealConnJson(), sql, 0));
  EXPECT_EQ(load.body,
            "{\"data\":[" + row + "],\"progress\":0,\"total\":0,\"complete\":true,\"error\":\"\"}");
  auto rows = api.Post("/api/v1/get-rows", GetRowsBody(sql));
  EXPECT_EQ(rows.body, "{\"rows\":[" + row + "],\"total\":1}");
}

// Values without JSON form end the stream with the error naming the column
// (load-data), or fail the page (get-rows): float and numeric NaN and
// infinities, a json value holding a number beyond a double's range. The
// error quotes at most the head of a long value.
TEST(QuestdbValueRoutes, ValueWithoutJsonFormIsAnErrorOnBothRoutes) {
  std::string long_json = "[";
  for (int i = 0; i < 100000; ++i) long_json += "7,";
  long_json += "1e400]";
  struct Case {
    std::string value;   // the SQL expression of the third row's value
    std::string other;   // of the other rows' values
    std::string quoted;  // as the error quotes the value
  };
  const std::vector<Case> cases = {
      {"'NaN'::float8", "g", "NaN"},
      {"'Infinity'::float8", "g", "Infinity"},
      {"'-Infinity'::float4", "g", "-Infinity"},
      {"'NaN'::numeric", "g", "NaN"},
      {"'Infinity'::numeric", "g", "Infinity"},
      {"'-Infinity'::numeric", "g", "-Infinity"},
      {"'[1e2147483648]'::json", "to_json(g)", "[1e2147483648]"},
      {"'{\"a\": [-1e400]}'::jsonb", "to_jsonb(g)",
       "{\"a\": [-1" + std::string(64 - 9, '0') + "..."},
      {"'" + long_json + "'::json", "to_json(g)", long_json.substr(0, 64) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 80));
    const std::string sql = fmt::format(
        "select g as n, case when g = 3 then {} else {} end as \"f x\" "
        "from generate_series(1, 5) g order by g",
        c.value, c.other);
    std::string want_error =
        tools::json::Quote("json: unsupported value: " + c.quoted + " in column \"f x\"");
    want_error = want_error.substr(1, want_error.size() - 2);
    Api api;
    auto load = api.Post("/api/v1/load-data", Body(RealConnJson(), sql, 2));
    EXPECT_EQ(load.status, 200);
    // The first full chunk, then one error chunk; never complete.
    EXPECT_EQ(
        load.body,
        R"({"data":[{"f x":1,"n":1},{"f x":2,"n":2}],"progress":0,"total":0,"complete":false,"error":""})"
        R"({"data":null,"progress":0,"total":0,"complete":false,"error":")" +
            want_error + R"("})");

    auto rows = api.Post("/api/v1/get-rows", GetRowsBody(sql));
    EXPECT_EQ(rows.status, 500);
    EXPECT_EQ(rows.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(
        rows.body,
        R"({"Type":"internal server error","Title":"Internal server error",)"
        R"("Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})");
  }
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

// A load-data request on a connection of its own, read up to its first chunk
// object: the socket (-1, with the failure recorded, when that went wrong)
// and what was read. The caller closes the socket.
std::pair<int, std::string> PostLoadDataUntilFirstChunk(std::uint16_t port,
                                                        const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto fail = [&fd](const std::string& why) {
    ADD_FAILURE() << why;
    if (fd >= 0) ::close(fd);
    return std::pair<int, std::string>(-1, "");
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("cannot connect");
  const std::string request = fmt::format(
      "POST /api/v1/load-data HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return fail("cannot send the request");
  std::string got;
  char buf[4096];
  while (got.find("\"complete\":false") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return fail("the answer ended before its first chunk: " + got);
    got.append(buf, static_cast<std::size_t>(n));
  }
  return {fd, std::move(got)};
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
  auto [fd, got] = PostLoadDataUntilFirstChunk(server->Port(), body);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  EXPECT_EQ(Backends(**observer, marker), 1);

  auto start = std::chrono::steady_clock::now();
  ::close(fd);
  int left = 1;
  // Within a second, with room for a busy machine: a query the client's
  // leaving missed would hold its backend for as long as the rows last.
  while (left != 0 && std::chrono::steady_clock::now() - start < 10s) {
    left = Backends(**observer, marker);
    if (left != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left, 0) << "the query still runs ten seconds after the client left";

  EXPECT_TRUE(api.svc->CloseConnect(Context::Background(), std::move(*observer)));
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  (void)server->Shutdown(ctx);
  serving.join();
}

// The real back end, slow to close a connection: a reader that nobody waits
// for is still closing when its request has ended.
class SlowToClose final : public ps::Interface {
 public:
  tools::Status CloseConnect(const Context& ctx, std::unique_ptr<ps::Connection> conn) override {
    std::this_thread::sleep_for(300ms);
    return real_->CloseConnect(ctx, std::move(conn));
  }
  tools::Result<std::unique_ptr<ps::Connection>> Connect(const Context& ctx,
                                                         const ps::Fields& f) override {
    return real_->Connect(ctx, f);
  }
  ps::ColumnType DetectBaseType(std::string_view t) const override {
    return real_->DetectBaseType(t);
  }
  std::string GetDSN(const ps::Fields& f) const override { return real_->GetDSN(f); }
  std::string PrepareSql(const ps::Fields& f) const override { return real_->PrepareSql(f); }
  std::string Subquery(std::string_view sql) const override { return real_->Subquery(sql); }

 private:
  std::unique_ptr<ps::Interface> real_ = ps::NewPluginService();
};

// A stop under load: the server ends the requests in flight (a client still
// connected, its stream far from done) and waits for them. By the time the
// wait returns, the stream's reader has been joined, slow as it is to close.
TEST(QuestdbLoadDataRoute, AStopUnderLoadJoinsTheReader) {
  Api api(std::make_shared<SlowToClose>());
  auto server =
      tools::http::NewServer(api.engine, tools::http::ServerConfig{.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(server->Listen());
  std::thread serving([&] { (void)server->Start(Context::Background()); });

  const std::string body =
      Body(RealConnJson(), "select g, g * 3 from generate_series(1, 5000000) g", 1000);
  auto [fd, got] = PostLoadDataUntilFirstChunk(server->Port(), body);
  ASSERT_GE(fd, 0);

  server->Close();
  auto [ctx, cancel] = Context::Background().WithTimeout(30s);
  EXPECT_TRUE(server->Shutdown(ctx)) << "the request in flight never ended";
  cancel();
  EXPECT_EQ(api.svc.use_count(), 2) << "the reader outlived the stop";
  serving.join();
  ::close(fd);
}

}  // namespace
