#include "platform/backend/extractor/questdb-extractor/internal/services/plugin-service/plugin_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tools/server-errors/server_errors.hpp"
#include "tools/testing/fake-http/held_ports.hpp"
#include "tools/testing/fake-pg/fake_pg.hpp"

namespace questdb_extractor::plugin_service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tools::Context;
using tools::server_errors::ServiceError;
using tools::types::FieldValue;
namespace fake = tools::testing::fake_pg;

Fields ConnFields(std::string host, std::string port, std::string db, std::string login,
                  std::string password) {
  return {{"host", std::move(host), {}},
          {"port", std::move(port), {}},
          {"database", std::move(db), {}},
          {"login", std::move(login), {}},
          {"password", std::move(password), {}}};
}

Fields RealFields() {
  auto real = fake::RealServerFromEnv();
  if (!real) ADD_FAILURE() << real.error().Text();
  if (!real) return {};
  return ConnFields(real->host, real->port, real->database, real->user, real->password);
}

Fields FakeFields(const fake::Server& s, std::string login = "zt", std::string password = "") {
  return ConnFields(s.Host(), s.PortText(), "qdb", std::move(login), std::move(password));
}

std::string RowJson(Rows& rows) {
  std::string out = "[";
  for (int i = 0; i < static_cast<int>(rows.Columns().size()); ++i) {
    if (i > 0) out += ',';
    EXPECT_TRUE(rows.AppendValue(out, i)) << i;
  }
  return out + "]";
}

std::unique_ptr<fake::Server> StartFake(const std::function<void(fake::Options&)>& set) {
  fake::Options o;
  set(o);
  auto s = fake::Server::Start(std::move(o));
  if (!s) ADD_FAILURE() << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// ---- connection string, SQL preparation, base types -------------------------

TEST(QuestdbGetDSN, BuildsEscapedConnectionString) {
  auto svc = NewPluginService();
  struct Case {
    Fields fields;
    std::string want;
  } cases[] = {
      {ConnFields("db.local", "8812", "qdb", "admin", "quest"),
       "postgresql://admin:quest@db.local:8812/qdb"},
      {ConnFields("h", "1", "my db", "a@b c", "p@ss word/?"),
       "postgresql://a%40b+c:p%40ss+word%2F%3F@h:1/my+db"},
      {ConnFields("  h \t", " 5 ", " d ", " u ", " p "), "postgresql://u:p@h:5/d"},
      {ConnFields("::1", "8812", "d", "u", "p"), "postgresql://u:p@[::1]:8812/d"},
      {ConnFields("h-1.x", "2", "d", "a-_.~", ""), "postgresql://a-_.~:@h-1.x:2/d"},
      {{}, "postgresql://:@:/"},
      {{{"host", "first", {}}, {"host", "second", {}}, {"Port", "9", {}}},
       "postgresql://:@first:/"},
  };
  for (const auto& c : cases) EXPECT_EQ(svc->GetDSN(c.fields), c.want);
}

TEST(QuestdbPrepareSql, TrimsBlanksAndTrailingSemicolons) {
  auto svc = NewPluginService();
  struct Case {
    std::string sql;
    std::string want;
  } cases[] = {
      {"  select 1  ", "select 1"},
      {"select 1;;;", "select 1"},
      {"select 1 ;", "select 1 "},
      {"select 1; ;", "select 1; "},
      {"\n\tselect ';'\n;;\n", "select ';'\n"},
      {"\xC2\xA0select 1\xE3\x80\x80", "select 1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(svc->PrepareSql({{"sql", c.sql, {}}}), c.want) << c.sql;
  EXPECT_EQ(svc->PrepareSql({}), "");
  EXPECT_EQ(svc->PrepareSql({{"SQL", "select 1", {}}}), "");
}

TEST(QuestdbSubquery, WrapsAsDerivedTable) {
  auto svc = NewPluginService();
  EXPECT_EQ(svc->Subquery("select 1"), "(select 1) t ");
  EXPECT_EQ(svc->Subquery(""), "() t ");
}

TEST(QuestdbDetectBaseType, ExactNamesOnly) {
  auto svc = NewPluginService();
  struct Case {
    std::string name;
    ColumnType want;
  } cases[] = {{"int2", 1},   {"int4", 1},      {"int8", 1}, {"float4", 1},
               {"float8", 1}, {"timestamp", 2}, {"bool", 3}, {"timestamptz", 0},
               {"INT8", 0},   {"varchar", 0},   {"", 0},     {"date", 0}};
  for (const auto& c : cases) EXPECT_EQ(svc->DetectBaseType(c.name), c.want) << c.name;
}

TEST(QuestdbTypeRegistry, NamesKnownIdentifiers) {
  EXPECT_EQ(TypeName(20), "int8");
  EXPECT_EQ(TypeName(1043), "varchar");
  EXPECT_EQ(TypeName(1114), "timestamp");
  EXPECT_EQ(TypeName(16), "bool");
  EXPECT_EQ(TypeName(999999), "");
}

// ---- value decoding -----------------------------------------------------------

TEST(QuestdbValues, DecodeTextFormsIntoJson) {
  struct Case {
    ValueKind kind;
    std::string text;
    std::string want;
  } cases[] = {
      {ValueKind::kInteger, "9223372036854775807", "9223372036854775807"},
      {ValueKind::kInteger, "-9223372036854775808", "-9223372036854775808"},
      {ValueKind::kFloat, "1.1", "1.1"},
      {ValueKind::kFloat, "1e+21", "1e+21"},
      {ValueKind::kFloat, "-0.000001", "-0.000001"},
      {ValueKind::kBool, "t", "true"},
      {ValueKind::kBool, "f", "false"},
      {ValueKind::kTimestamp, "2024-01-02 03:04:05", "\"2024-01-02T03:04:05Z\""},
      {ValueKind::kTimestamp, "2024-01-02 03:04:05.120000", "\"2024-01-02T03:04:05.12Z\""},
      {ValueKind::kTimestamp, "2024-01-02T03:04:05.000001Z", "\"2024-01-02T03:04:05.000001Z\""},
      {ValueKind::kTimestamp, "0001-01-01 00:00:00", "\"0001-01-01T00:00:00Z\""},
      {ValueKind::kTimestamptz, "2024-01-02 03:04:05.5+05:30", "\"2024-01-01T21:34:05.5Z\""},
      {ValueKind::kTimestamptz, "2024-12-31 23:00:00-02", "\"2025-01-01T01:00:00Z\""},
      {ValueKind::kDate, "2024-02-29", "\"2024-02-29T00:00:00Z\""},
      // What has no RFC 3339 form stays the server's text.
      {ValueKind::kTimestamp, "infinity", "\"infinity\""},
      {ValueKind::kTimestamp, "0044-03-15 12:00:00 BC", "\"0044-03-15 12:00:00 BC\""},
      {ValueKind::kTimestamp, "12345-01-01 00:00:00", "\"12345-01-01 00:00:00\""},
      {ValueKind::kNumeric, "12345678901234567890.0100", "12345678901234567890.0100"},
      {ValueKind::kJson, "{\"b\": [1, 2.5], \"a\": \"<x>\"}",
       "{\"b\":[1,2.5],\"a\":\"\\u003cx\\u003e\"}"},
      // json values: any depth, any exponent, an escaped UTF-16 half kept
      {ValueKind::kJson, std::string(1000, '[') + std::string(1000, ']'),
       std::string(1000, '[') + std::string(1000, ']')},
      {ValueKind::kJson, "[0e2147483648, -1e-99999999999999999999, 8.8574733959e+20]",
       "[0,-0,885747339590000000000]"},
      {ValueKind::kJson, "\"\\ud800\"", "\"\\ud800\""},
      {ValueKind::kBytea, "\\x68656c6c6f", "\"aGVsbG8=\""},
      {ValueKind::kText, "a \"b\" <c> & \xC3\xA9",
       "\"a \\\"b\\\" \\u003cc\\u003e \\u0026 \xC3\xA9\""},
      {ValueKind::kInteger, "not a number", "\"not a number\""},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    EXPECT_TRUE(AppendValue(out, c.kind, c.text)) << c.text;
    EXPECT_EQ(out, "x" + c.want) << c.text;
  }
}

TEST(QuestdbValues, ValuesWithoutJsonFormCannotBeWritten) {
  const struct {
    ValueKind kind;
    std::string text;
  } cases[] = {{ValueKind::kFloat, "NaN"},
               {ValueKind::kFloat, "Infinity"},
               {ValueKind::kFloat, "-Infinity"},
               {ValueKind::kFloat, "inf"},
               // A number beyond a double's range inside a json value.
               {ValueKind::kJson, "[1e400]"},
               {ValueKind::kJson, "{\"x\": -1e400}"},
               {ValueKind::kJson, "[1e2147483648]"},
               // What is not one JSON value is no string of another kind either.
               {ValueKind::kJson, "{bad"},
               {ValueKind::kJson, "[1] x"},
               // numeric follows the float rule.
               {ValueKind::kNumeric, "NaN"},
               {ValueKind::kNumeric, "Infinity"},
               {ValueKind::kNumeric, "-Infinity"}};
  for (const auto& c : cases) {
    std::string out = "x";
    EXPECT_FALSE(AppendValue(out, c.kind, c.text)) << c.text;
    EXPECT_EQ(out, "x") << "nothing is written for " << c.text;
  }
}

// ---- connecting -------------------------------------------------------------------

TEST(QuestdbConnectParams, TakeNothingFromOutsideAndStayOneNetworkHost) {
  auto params = detail::ConnectParams(ConnFields("h", "1", "d b", "u s", "p w"));
  ASSERT_TRUE(params);
  std::map<std::string, std::string> got(params->begin(), params->end());
  EXPECT_EQ(got["host"], "h");
  EXPECT_EQ(got["dbname"], "d b");
  EXPECT_EQ(got["user"], "u s");
  EXPECT_EQ(got["password"], "p w");
  EXPECT_EQ(got["passfile"], "/dev/null/.pgpass");
  EXPECT_EQ(got["sslmode"], "prefer");

  // Defaults the server would use anyway, without the environment's say.
  auto defaults = detail::ConnectParams(ConnFields("", "", "", "someone", ""));
  ASSERT_TRUE(defaults);
  std::map<std::string, std::string> d(defaults->begin(), defaults->end());
  EXPECT_EQ(d["host"], "localhost");
  EXPECT_EQ(d["port"], "5432");
  EXPECT_EQ(d["dbname"], "someone");
  EXPECT_EQ(d.count("password"), 0u);

  for (std::string host : {"/var/run/postgresql", "@abstract", "a,b"}) {
    EXPECT_FALSE(detail::ConnectParams(ConnFields(host, "1", "d", "u", "p"))) << host;
  }
  EXPECT_FALSE(detail::ConnectParams(ConnFields("h", "1", "d", std::string("u\0x", 3), "p")));
  EXPECT_FALSE(detail::ConnectParams(ConnFields("h", "1,2", "d", "u", "p")));
}

void ExpectBadCredentials(const tools::Error& err) {
  const ServiceError* se = err.As<ServiceError>();
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_EQ(se->Type, "bad request");
  EXPECT_EQ(se->Title, "Bad request");
  EXPECT_EQ(se->Message, "bad credentials");
  EXPECT_EQ(se->HttpCode, 400);
  EXPECT_TRUE(se->SourceError.has_value());
  EXPECT_TRUE(err.Text().starts_with("connection_service connService Connect Open failed: "))
      << err.Text();
}

TEST(QuestdbConnect, RealServerAcceptsGoodFieldsAndRejectsWrongPassword) {
  auto svc = NewPluginService();
  Fields good = RealFields();
  auto conn = svc->Connect(Context::Background(), good);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_GT((*conn)->BackendPID(), 0);
  EXPECT_TRUE(svc->CloseConnect(Context::Background(), std::move(*conn)));

  // A host name is resolved first and then reached by its addresses.
  Fields named = good;
  for (auto& f : named)
    if (f.Name == "host") f.Value = " localhost ";
  auto by_name = svc->Connect(Context::Background(), named);
  ASSERT_TRUE(by_name) << by_name.error().Text();
  EXPECT_TRUE(svc->CloseConnect(Context::Background(), std::move(*by_name)));

  Fields bad = good;
  for (auto& f : bad)
    if (f.Name == "password") f.Value = "wrong";
  auto refused = svc->Connect(Context::Background(), bad);
  ASSERT_FALSE(refused);
  ExpectBadCredentials(refused.error());
  EXPECT_NE(refused.error().Text().find("password authentication failed"), std::string::npos);
}

TEST(QuestdbConnect, FailuresBeforeTheBoundAreBadCredentials) {
  auto svc = NewPluginService();
  tools::testing::HeldPorts closed;
  const std::string closed_port = std::to_string(closed.Take());
  auto start = std::chrono::steady_clock::now();
  auto refused =
      svc->Connect(Context::Background(), ConnFields("127.0.0.1", closed_port, "d", "u", "p"));
  ASSERT_FALSE(refused);
  ExpectBadCredentials(refused.error());
  // A refusal ends the attempt at once, well before the 20-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  auto unix_socket = svc->Connect(Context::Background(), ConnFields("/tmp", "5432", "d", "u", "p"));
  ASSERT_FALSE(unix_socket);
  ExpectBadCredentials(unix_socket.error());

  auto nul = svc->Connect(Context::Background(),
                          ConnFields("127.0.0.1", "1", "d", "u", std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  ExpectBadCredentials(nul.error());
  EXPECT_NE(nul.error().Text().find("NUL"), std::string::npos);
}

TEST(QuestdbConnect, BlanksInLoginPasswordAndDatabaseReachTheServer) {
  auto server = StartFake([](fake::Options& o) { o.password = "pass word"; });
  ASSERT_TRUE(server);
  auto svc = NewPluginService();
  auto conn = svc->Connect(
      Context::Background(),
      ConnFields(server->Host(), server->PortText(), " my db ", " john smith ", " pass word "));
  ASSERT_TRUE(conn) << conn.error().Text();
  std::map<std::string, std::string> params;
  for (const auto& [k, v] : server->LastStartupParams()) params[k] = v;
  EXPECT_EQ(params["user"], "john smith");
  EXPECT_EQ(params["database"], "my db");
  EXPECT_TRUE(svc->CloseConnect(Context::Background(), std::move(*conn)));

  auto wrong = svc->Connect(Context::Background(), FakeFields(*server, "john smith", "password"));
  ASSERT_FALSE(wrong);
  ExpectBadCredentials(wrong.error());
}

TEST(QuestdbConnect, SilentServerHitsTheTimeBoundAndLeavesNothingOpen) {
  auto server = StartFake([](fake::Options& o) { o.never_answer = true; });
  ASSERT_TRUE(server);
  auto svc = NewPluginService({WithConnectTimeout(300ms)});
  auto start = std::chrono::steady_clock::now();
  auto conn = svc->Connect(Context::Background(), FakeFields(*server));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "bad credentials or connect timeout");
  EXPECT_EQ(conn.error().As<ServiceError>(), nullptr);
  // The bound, with room for a busy machine; without it the attempt would
  // wait the default 20 seconds.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  for (int i = 0; i < 3000 && server->OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->OpenConnections(), 0);
}

TEST(QuestdbConnect, EndOfContextStopsAPendingAttempt) {
  auto server = StartFake([](fake::Options& o) { o.never_answer = true; });
  ASSERT_TRUE(server);
  auto svc = NewPluginService();  // the full 20 seconds
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<Clock::time_point> cancelled_at{Clock::time_point::max()};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled_at = Clock::now();
    cancel();
  });
  auto conn = svc->Connect(ctx, FakeFields(*server));
  const auto ended = Clock::now();
  canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "context canceled");
  // At once after the cancellation, with room for a busy machine.
  EXPECT_LT(ended - cancelled_at.load(), 10s);
  for (int i = 0; i < 3000 && server->OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->OpenConnections(), 0);
}

TEST(QuestdbCloseConnect, NoConnectionIsNoError) {
  auto svc = NewPluginService();
  EXPECT_TRUE(svc->CloseConnect(Context::Background(), nullptr));
}

// ---- queries ----------------------------------------------------------------------

TEST(QuestdbQuery, RealServerDecodesEveryKindOfValue) {
  auto svc = NewPluginService();
  auto conn = svc->Connect(Context::Background(), RealFields());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto rows = (*conn)->Query(
      Context::Background(),
      "select 32767::int2 a, 2147483647::int4 b, 9223372036854775807::int8 c, 1.1::float4 d, "
      "0.1::float8 e, true f, timestamp '2024-01-02 03:04:05.123' g, "
      "timestamptz '2024-01-02 03:04:05+02' h, date '2024-03-01' i, 'x<y>' j, "
      "null::int8 k, 12.50::numeric l, '{\"k\": [1, true]}'::jsonb m, '\\x0001'::bytea n, "
      "'abc'::varchar o");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> names, types;
  for (const auto& c : (*rows)->Columns())
    names.push_back(c.Name), types.push_back(std::string(TypeName(c.TypeOID)));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k",
                                             "l", "m", "n", "o"}));
  EXPECT_EQ(types, (std::vector<std::string>{"int2", "int4", "int8", "float4", "float8", "bool",
                                             "timestamp", "timestamptz", "date", "text", "int8",
                                             "numeric", "jsonb", "bytea", "varchar"}));
  auto next = (*rows)->Next(Context::Background());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(RowJson(**rows),
            "[32767,2147483647,9223372036854775807,1.1,0.1,true,\"2024-01-02T03:04:05.123Z\","
            "\"2024-01-02T01:04:05Z\",\"2024-03-01T00:00:00Z\",\"x\\u003cy\\u003e\",null,12.50,{"
            "\"k\":[1,true]},"
            "\"AAE=\",\"abc\"]");
  EXPECT_EQ((*rows)->Text(2), "9223372036854775807");
  EXPECT_TRUE((*rows)->IsNull(10));
  EXPECT_FALSE((*rows)->IsNull(0));
  next = (*rows)->Next(Context::Background());
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  rows->reset();

  // The connection serves the next query once the rows are read.
  auto again = (*conn)->Query(Context::Background(), "select count(*) from generate_series(1, 10)");
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(*(*again)->Next(Context::Background()));
  EXPECT_EQ((*again)->Text(0), "10");
  again->reset();
  EXPECT_TRUE(svc->CloseConnect(Context::Background(), std::move(*conn)));
}

TEST(QuestdbQuery, RunsExactlyOneStatement) {
  auto svc = NewPluginService();
  auto conn = svc->Connect(Context::Background(), RealFields());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto rows = (*conn)->Query(Context::Background(), "select 1; select 2");
  ASSERT_FALSE(rows);
  const PgError* pg = rows.error().As<PgError>();
  ASSERT_NE(pg, nullptr) << rows.error().Text();
  EXPECT_EQ(pg->Code, "42601");

  auto nul =
      (*conn)->Query(Context::Background(), std::string_view("select 1\0; drop table x", 24));
  ASSERT_FALSE(nul);
  const ServiceError* se = nul.error().As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 400);

  auto bad = (*conn)->Query(Context::Background(), "select * from no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  // Still usable after a server error.
  auto ok = (*conn)->Query(Context::Background(), "select 1");
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST(QuestdbQuery, FakeServerErrorsCarryTheirCode) {
  auto server = StartFake([](fake::Options& o) {
    o.script = [](std::string_view sql) {
      fake::Reply r;
      if (sql.find("bad") != std::string_view::npos) {
        r.parse_error = fake::ServerError{"ERROR", "00000", "unexpected token: bad"};
        return r;
      }
      r.columns = {{"n", fake::kInt8}};
      for (int i = 0; i < 5; ++i) r.rows.push_back({std::to_string(i)});
      r.row_error = fake::ServerError{"ERROR", "XX000", "disk on fire"};
      r.error_after_rows = 3;
      return r;
    };
  });
  ASSERT_TRUE(server);
  auto svc = NewPluginService();
  auto conn = svc->Connect(Context::Background(), FakeFields(*server));
  ASSERT_TRUE(conn) << conn.error().Text();

  auto bad = (*conn)->Query(Context::Background(), "select bad");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().As<PgError>(), nullptr);
  EXPECT_EQ(bad.error().As<PgError>()->Code, "00000");
  EXPECT_EQ(bad.error().As<PgError>()->Message, "unexpected token: bad");

  auto rows = (*conn)->Query(Context::Background(), "select n");
  ASSERT_TRUE(rows) << rows.error().Text();
  int seen = 0;
  tools::Result<bool> next;
  while ((next = (*rows)->Next(Context::Background())) && *next) ++seen;
  EXPECT_EQ(seen, 3);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Text(), "ERROR: disk on fire (SQLSTATE XX000)");
  rows->reset();
  EXPECT_EQ(server->Queries(), (std::vector<std::string>{"select bad", "select n"}));
}

// The backend that runs pid, if any, as pg_stat_activity shows it.
bool BackendAlive(Connection& observer, int pid) {
  auto rows =
      observer.Query(Context::Background(),
                     fmt::format("select count(*) from pg_stat_activity where pid = {}", pid));
  if (!rows) {
    ADD_FAILURE() << rows.error().Text();
    return false;
  }
  auto next = (*rows)->Next(Context::Background());
  bool alive = next && *next && (*rows)->Text(0) != "0";
  while (next && *next) next = (*rows)->Next(Context::Background());
  return alive;
}

TEST(QuestdbQuery, EndOfContextCancelsAQueryTheServerIsStillRunning) {
  auto svc = NewPluginService();
  auto observer = svc->Connect(Context::Background(), RealFields());
  ASSERT_TRUE(observer) << observer.error().Text();
  auto conn = svc->Connect(Context::Background(), RealFields());
  ASSERT_TRUE(conn) << conn.error().Text();
  int pid = (*conn)->BackendPID();

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto rows = (*conn)->Query(ctx, "select pg_sleep(30)");
  canceller.join();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), "context canceled");
  EXPECT_TRUE((*conn)->Closed());
  // Within a second of the cancellation, with room for a busy machine; the
  // query itself would run for 30.
  const auto cancelled = Clock::now();
  bool gone = false;
  while (!gone && Clock::now() - cancelled < 10s) {
    gone = !BackendAlive(**observer, pid);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "backend " << pid << " still running";
  EXPECT_TRUE(svc->CloseConnect(Context::Background(), std::move(*conn)));
}

TEST(QuestdbQuery, CancelReachesAFakeQueryThatNeverEnds) {
  auto server = StartFake([](fake::Options& o) {
    o.script = [](std::string_view) {
      fake::Reply r;
      r.hang = true;
      return r;
    };
  });
  ASSERT_TRUE(server);
  auto svc = NewPluginService();
  auto conn = svc->Connect(Context::Background(), FakeFields(*server));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto [ctx, cancel] = Context::Background().WithTimeout(150ms);
  auto rows = (*conn)->Query(ctx, "select forever");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), "context deadline exceeded");
  for (int i = 0; i < 3000 && (server->CancelRequests() == 0 || server->OpenConnections() > 0);
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server->CancelRequests(), 1);
  EXPECT_EQ(server->OpenConnections(), 0);
}

}  // namespace
}  // namespace questdb_extractor::plugin_service
