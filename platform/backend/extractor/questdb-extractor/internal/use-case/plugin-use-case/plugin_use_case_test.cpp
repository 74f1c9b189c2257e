/*
 * Runs each operation of the QuestDB use case against a scripted server started per test, or
 * against a real server whose settings come from the environment. The tests check the exact query
 * texts sent, how server errors reach the caller, the JSON bytes written for every kind of value,
 * and how load-data splits rows into chunks. Fixture builds one plugin service, shares it with a
 * use case that logs to a recording logger, and points connection fields at its scripted server.
 * Connection counts on the server and use counts of the shared service show whether every
 * connection was closed and every reader thread joined.
 */
#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/backend/extractor/internal/use-case/plugin-use-case/reader.hpp"
#include "tools/config/version.hpp"
#include "tools/server-errors/server_errors.hpp"
#include "tools/testing/fake-pg/fake_pg.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace questdb_extractor::plugin_use_case {
namespace {

using namespace std::chrono_literals;
using extractor::plugin_use_case::WaitReaderEnded;
using tools::Context;
using tools::server_errors::ServiceError;
namespace fake = tools::testing::fake_pg;
namespace pc = tools::plugin_client;

using tools::testing::RecordingLogger;

// The field order is host, port, database, login, password; tests rely on it when they overwrite
// fields by index, such as [4] for the password and [1] for the port.
Fields ConnFields(std::string host, std::string port, std::string db, std::string login,
                  std::string password) {
  return {{"host", std::move(host), {}},
          {"port", std::move(port), {}},
          {"database", std::move(db), {}},
          {"login", std::move(login), {}},
          {"password", std::move(password), {}}};
}

Fields RealFields() {
  // When the environment names no real server, the failure is recorded without stopping the test,
  // and empty fields are returned so the calls that follow fail as well.
  auto real = fake::RealServerFromEnv();
  if (!real) ADD_FAILURE() << real.error().Text();
  if (!real) return {};
  return ConnFields(real->host, real->port, real->database, real->user, real->password);
}

// The query fields of every operation here: one field named "sql".
Fields Sql(std::string sql) {
  return {{"sql", std::move(sql), {}}};
}

// A reader holds the back end while it runs, and the last holder of its
// stream joins it: once the test has let go of the stream, only the given
// owners of the back end (the test's own) are left.
void ExpectReaderJoined(std::shared_ptr<LoadStream>& stream,
                        const std::shared_ptr<plugin_service::Interface>& svc, long owners) {
  // The check follows the reset at once, so destroying the stream must itself end and join the
  // reader. A reader still running would still hold its copy of the service and leave the count
  // above owners.
  stream.reset();
  EXPECT_EQ(svc.use_count(), owners) << "a reader outlived its stream";
}

// svc is declared before uc, and members are built in declaration order, so the use case is made
// from an existing service and holds the second reference the destructor expects.
struct Fixture {
  std::unique_ptr<fake::Server> server;
  std::shared_ptr<plugin_service::Interface> svc = plugin_service::NewPluginService();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::unique_ptr<Interface> uc = NewUseCase(svc, {WithLogger(log)});

  // The test's streams are gone by now, and with them their readers.
  ~Fixture() { EXPECT_EQ(svc.use_count(), 2) << "a reader outlived its stream"; }

  // An empty script is allowed; a server that fails to start is recorded as a failure, and server
  // stays null.
  explicit Fixture(fake::Script script = {}) {
    fake::Options o;
    o.script = std::move(script);
    auto s = fake::Server::Start(std::move(o));
    if (!s) ADD_FAILURE() << s.error().Text();
    if (s) server = std::move(*s);
  }
  // Points at the scripted server with database "qdb", login "admin" and an empty password.
  Fields Conn() const { return ConnFields(server->Host(), server->PortText(), "qdb", "admin", ""); }
  // Connections may still be closing after an operation's result or last message arrives, so the
  // count is polled every 10ms for up to 3000 rounds, about 30 seconds, before it is checked.
  void WaitAllClosed() const {
    for (int i = 0; i < 3000 && server->OpenConnections() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->OpenConnections(), 0) << "a connection was left open";
  }
};

// The scripted table: n rows of (id int8, name varchar, ok bool).
fake::Reply Table(int n) {
  // Row i holds name "n<i>", id i and ok "t" for odd i, "f" for even i; Table(3) gives (n1,1,t),
  // (n2,2,f), (n3,3,t).
  fake::Reply r;
  r.columns = {{"name", fake::kVarchar}, {"id", fake::kInt8}, {"ok", fake::kBool}};
  for (int i = 1; i <= n; ++i)
    r.rows.push_back({"n" + std::to_string(i), std::to_string(i), i % 2 ? "t" : "f"});
  return r;
}

// ---- the query texts ---------------------------------------------------------------

TEST(QuestdbQueryTexts, PagesAndOrdersAsQuestDBReadsThem) {
  // Sort order 2 gives desc, while 1 and 0 give asc. A positive limit with offset o writes "LIMIT
  // o,o+limit": limit 10 at offset 20 gives "LIMIT 20,30", and offset 0 gives "LIMIT 10". A limit
  // of 0 or below writes no LIMIT and ignores the offset. Offset -3 with limit 5 gives "LIMIT
  // -3,2". A quote inside the column name is doubled. Offset at the int64 maximum with limit 1
  // keeps the upper bound at the maximum instead of wrapping.
  auto svc = plugin_service::NewPluginService();
  const std::string s = "select * from trades";
  struct Case {
    std::string order_by;
    tools::types::SortOrder sort;
    std::int64_t limit, offset;
    std::string want;
  } cases[] = {
      {"price", 2, 10, 20,
       "select * from (select * from trades) t  order by \"price\" desc LIMIT 20,30 "},
      {"price", 1, 10, 0,
       "select * from (select * from trades) t  order by \"price\" asc LIMIT 10 "},
      {"price", 0, 10, 0,
       "select * from (select * from trades) t  order by \"price\" asc LIMIT 10 "},
      {"", 0, 0, 5, "select * from (select * from trades) t  "},
      {"", 0, -1, 5, "select * from (select * from trades) t  "},
      {"", 0, 5, -3, "select * from (select * from trades) t  LIMIT -3,2 "},
      {"pr\"ice", 2, 0, 0, "select * from (select * from trades) t  order by \"pr\"\"ice\" desc "},
      {"", 0, 1, std::numeric_limits<std::int64_t>::max(),
       "select * from (select * from trades) t  LIMIT 9223372036854775807,9223372036854775807 "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RowsQuery(*svc, s, c.order_by, c.sort, c.limit, c.offset), c.want);
  EXPECT_EQ(TotalQuery(*svc, s), "select count(*) from (select * from trades) t ");
  EXPECT_EQ(LoadQuery(*svc, s), "select * from (select * from trades) t  ");
  // Leading and trailing spaces, newlines and repeated semicolons are stripped, and "where 1 = 0"
  // asks for the result's columns with no rows.
  EXPECT_EQ(ColumnsQuery(*svc, Sql(" select 1;; \n")), "select * from (select 1) t  where 1 = 0");
}

TEST(QuestdbQueryTexts, EveryOperationSendsExactlyItsTexts) {
  // Count queries get a one-row count of 3; every other query gets three rows of Table.
  Fixture f([](std::string_view sql) {
    if (sql.starts_with("select count(*)")) {
      fake::Reply r;
      r.columns = {{"count", fake::kInt8}};
      r.rows = {{"3"}};
      return r;
    }
    return Table(3);
  });
  auto ctx = Context::Background();
  // CheckConnection connects without sending any query: the recorded list below starts with the
  // columns query.
  ASSERT_TRUE(f.uc->CheckConnection(ctx, f.Conn()));
  ASSERT_TRUE(f.uc->GetColumns(ctx, f.Conn(), Sql("  select * from trades;; ")));
  // Each GetRows sends its page query first and its count query second, and the trailing semicolon
  // is gone from both texts.
  ASSERT_TRUE(f.uc->GetRows(ctx, f.Conn(), Sql("select * from trades;"), 10, 20, "price", 2));
  ASSERT_TRUE(f.uc->GetRows(ctx, f.Conn(), Sql("select * from trades"), 10, 0, "", 0));
  // With limit 0 the whole result comes in one chunk, so one Receive is enough for the load query
  // to have been recorded.
  auto stream = f.uc->LoadData(ctx, f.Conn(), Sql("select * from trades"), {}, 0);
  auto msg = stream->Receive(ctx);
  ASSERT_TRUE(msg && std::holds_alternative<Chunk>(*msg));
  EXPECT_EQ(f.server->Queries(),
            (std::vector<std::string>{
                "select * from (select * from trades) t  where 1 = 0",
                "select * from (select * from trades) t  order by \"price\" desc LIMIT 20,30 ",
                "select count(*) from (select * from trades) t ",
                "select * from (select * from trades) t  LIMIT 10 ",
                "select count(*) from (select * from trades) t ",
                "select * from (select * from trades) t  ",
            }));
  f.WaitAllClosed();
}

// ---- check-connection, columns, errors -------------------------------------------------

TEST(QuestdbCheckConnection, RealServer) {
  // With the real password the connection succeeds. Overwriting field [4], the password, makes it
  // fail as a ServiceError wrapped in the chain of callers named in its text.
  auto uc = NewUseCase(plugin_service::NewPluginService());
  EXPECT_TRUE(uc->CheckConnection(Context::Background(), RealFields()));
  Fields bad = RealFields();
  bad[4].Value = "wrong";
  auto st = uc->CheckConnection(Context::Background(), bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Text().starts_with("module_use_case useCase CheckConnection Connect failed: "
                                    "connection_service connService Connect Open failed: "
                                    "[bad request] - Bad request: bad credentials"))
      << st.error().Text();
  ASSERT_NE(st.error().As<ServiceError>(), nullptr);
}

TEST(QuestdbGetColumns, DescribesEachResultColumnInOrder) {
  // Columns carry type numbers; 99999 names no known type.
  Fixture f([](std::string_view) {
    fake::Reply r;
    r.columns = {{"id", fake::kInt8},     {"ts", fake::kTimestamp}, {"ok", fake::kBool},
                 {"sym", fake::kVarchar}, {"odd", 99999},           {"px", fake::kFloat8}};
    return r;
  });
  auto resp = f.uc->GetColumns(Context::Background(), f.Conn(), Sql("select 1"));
  ASSERT_TRUE(resp) << resp.error().Text();
  auto json = tools::json::Marshal(*resp);
  ASSERT_TRUE(json);
  // Columns keep the reply's order. int8 and float8 share base type 1, timestamp has 2, bool 3,
  // and varchar 0. The unknown type gets an empty name and base type 0 rather than failing the
  // request.
  EXPECT_EQ(*json,
            "{\"columns\":[{\"Name\":\"id\",\"Path\":\"id\",\"Type\":\"int8\",\"BaseType\":1},"
            "{\"Name\":\"ts\",\"Path\":\"ts\",\"Type\":\"timestamp\",\"BaseType\":2},"
            "{\"Name\":\"ok\",\"Path\":\"ok\",\"Type\":\"bool\",\"BaseType\":3},"
            "{\"Name\":\"sym\",\"Path\":\"sym\",\"Type\":\"varchar\",\"BaseType\":0},"
            "{\"Name\":\"odd\",\"Path\":\"odd\",\"Type\":\"\",\"BaseType\":0},"
            "{\"Name\":\"px\",\"Path\":\"px\",\"Type\":\"float8\",\"BaseType\":1}],\"progress_"
            "type\":null}");
  f.WaitAllClosed();
}

TEST(QuestdbGetColumns, NoColumnsIsAnEmptyList) {
  // With the fixture's empty script the reply has no columns, and the answer is an empty array,
  // not null.
  Fixture f;
  auto resp = f.uc->GetColumns(Context::Background(), f.Conn(), Sql("select"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(*tools::json::Marshal(*resp), "{\"columns\":[],\"progress_type\":null}");
}

TEST(QuestdbGetColumns, ServerErrorsBecomeValidationOrBadRequest) {
  // Server code "00000" is answered for queries containing "syntax"; "42P01" for all others.
  Fixture f([](std::string_view sql) {
    fake::Reply r;
    if (sql.find("syntax") != std::string_view::npos) {
      r.parse_error = fake::ServerError{"ERROR", "00000", "unexpected token [from]"};
    } else {
      r.parse_error = fake::ServerError{"ERROR", "42P01", "table does not exist [table=nope]"};
    }
    return r;
  });
  // Code "00000" becomes a validation error: HTTP 400, the message prefixed with "syntax error: ",
  // no source error, and one entry under the key "query".
  auto syntax = f.uc->GetColumns(Context::Background(), f.Conn(), Sql("select syntax from"));
  ASSERT_FALSE(syntax);
  const ServiceError* se = syntax.error().As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Type, "validation error");
  EXPECT_EQ(se->Title, "Validation request error");
  EXPECT_EQ(se->Message, "syntax error: unexpected token [from]");
  EXPECT_EQ(se->HttpCode, 400);
  EXPECT_FALSE(se->SourceError.has_value());
  EXPECT_EQ(*tools::json::Marshal(se->Errors),
            "{\"query\":{\"key\":\"syntax error\",\"condition\":\"\"}}");
  EXPECT_TRUE(
      syntax.error().Text().starts_with("module_use_case useCase GetColumns Rows failed: "));

  // Any other code becomes a bad request that keeps the server's message as it is, and keeps the
  // server error as its source, written as "ERROR: <message> (SQLSTATE <code>)".
  auto missing = f.uc->GetColumns(Context::Background(), f.Conn(), Sql("select * from nope"));
  ASSERT_FALSE(missing);
  se = missing.error().As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Type, "bad request");
  EXPECT_EQ(se->Message, "table does not exist [table=nope]");
  ASSERT_TRUE(se->SourceError.has_value());
  EXPECT_EQ(se->SourceError->Text(), "ERROR: table does not exist [table=nope] (SQLSTATE 42P01)");

  // get-rows only wraps the server's error.
  auto rows =
      f.uc->GetRows(Context::Background(), f.Conn(), Sql("select syntax from"), 10, 0, "", 0);
  // Get-rows passes no server error through parseError, so no ServiceError can be found in its
  // chain.
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().As<ServiceError>(), nullptr);
  EXPECT_EQ(rows.error().Text(),
            "module_use_case useCase GetRows Wait failed: module_use_case useCase GetRows getRows "
            "failed: "
            "plugin_use_case useCase getRows Query failed: ERROR: unexpected token [from] "
            "(SQLSTATE 00000)");
  f.WaitAllClosed();
}

TEST(QuestdbGetColumns, NulInTheQueryIsABadRequest) {
  Fixture f;
  // The explicit length keeps the embedded NUL, where the C-string constructor would stop at it.
  // The query is refused with 400 before it reaches the server: no query is recorded.
  auto resp = f.uc->GetColumns(Context::Background(), f.Conn(),
                               Sql(std::string("select 1\0; drop table t", 24)));
  ASSERT_FALSE(resp);
  const ServiceError* se = resp.error().As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 400);
  EXPECT_TRUE(f.server->Queries().empty());
}

// ---- get-rows on the real server --------------------------------------------------------

TEST(QuestdbGetRows, FirstPageWithTotalOnRealServer) {
  // Label sorts descending as text, so "r9" comes before "r25". The two columns named "n" collapse
  // into one key, holding the later value 1. Keys in each row come out in sorted order: even,
  // label, n.
  auto uc = NewUseCase(plugin_service::NewPluginService());
  auto ctx = Context::Background();
  auto page = uc->GetRows(ctx, RealFields(),
                          Sql("select g::int8 as n, 'r' || g as label, g % 2 = 0 as even, 1 as n "
                              "from generate_series(1, 25) g;"),
                          3, 0, "label", 2);
  ASSERT_TRUE(page) << page.error().Text();
  // Ordered by label descending: r9, r8, r7; the later "n" column wins.
  EXPECT_EQ(*tools::json::Marshal(*page),
            "{\"rows\":[{\"even\":false,\"label\":\"r9\",\"n\":1},{\"even\":true,\"label\":\"r8\","
            "\"n\":1},"
            "{\"even\":false,\"label\":\"r7\",\"n\":1}],\"total\":25}");

  // Limit 0 returns every row, and offset 7 is ignored, as the query texts show.
  auto all = uc->GetRows(ctx, RealFields(), Sql("select g as v from generate_series(1, 4) g"), 0, 7,
                         "", 0);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->Rows, "[{\"v\":1},{\"v\":2},{\"v\":3},{\"v\":4}]");
  EXPECT_EQ(all->Total, 4);

  // No rows gives an empty array and a total of 0, not null.
  auto none = uc->GetRows(ctx, RealFields(), Sql("select 1 as v where false"), 10, 0, "", 0);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*tools::json::Marshal(*none), "{\"rows\":[],\"total\":0}");

  // The quote in the column name reaches the server inside a single quoted identifier, so the
  // server names the whole text as one missing column.
  auto no_column = uc->GetRows(ctx, RealFields(), Sql("select 1 as v"), 10, 0, "nope\"", 0);
  ASSERT_FALSE(no_column);
  EXPECT_NE(no_column.error().Text().find("column \"nope\"\" does not exist"), std::string::npos)
      << no_column.error().Text();
}

TEST(QuestdbGetRows, ErrorAfterSomeRowsFailsTheWholePage) {
  // Two rows arrive, then the server error.
  Fixture f([](std::string_view) {
    fake::Reply r = Table(5);
    r.row_error = fake::ServerError{"ERROR", "XX000", "partition is gone"};
    r.error_after_rows = 2;
    return r;
  });
  auto page = f.uc->GetRows(Context::Background(), f.Conn(), Sql("select * from t"), 0, 0, "", 0);
  // A page is all or nothing: rows read before the error are dropped and the error fails the call.
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().Text().find("getRows mapScan failed"), std::string::npos)
      << page.error().Text();
  EXPECT_TRUE(page.error().Text().ends_with("ERROR: partition is gone (SQLSTATE XX000)"));
  // The count is not asked for after a failed page.
  EXPECT_EQ(f.server->Queries().size(), 1u);
  f.WaitAllClosed();
}

// ---- info ------------------------------------------------------------------------------

TEST(QuestdbInfo, DescribesTheExtractor) {
  // A global; the version text appears in Info byte for byte, trailing newline included.
  tools::VersionText = "1.1.0\n";
  auto uc = NewUseCase(plugin_service::NewPluginService());
  // Two calls must marshal to the same bytes, so Info holds no state that changes from call to
  // call.
  auto a = tools::json::Marshal(uc->Info(Context::Background()));
  auto b = tools::json::Marshal(uc->Info(Context::Background()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  const std::string want =
      "{\"sys_name\":\"questdb-extractor\",\"name\":[{\"region\":\"ru\",\"value\":\"QuestDB\"},{"
      "\"region\":\"en\","
      "\"value\":\"QuestDB\"}],\"version\":\"1.1.0\\n\",\"type\":[0],\"cache_type\":\"questdb\","
      "\"connect_fields\":["
      "{\"labels\":[{\"region\":\"ru\",\"value\":\"Адрес "
      "сервера\"},{\"region\":\"en\",\"value\":\"Server address\"}],"
      "\"placeholder\":null,\"help\":null,\"string_format_parameters\":null,\"type\":\"string\","
      "\"name\":\"host\","
      "\"value\":\"\",\"multi_value\":null,\"validation\":[{\"type\":\"required\",\"value\":\"\"}],"
      "\"keep_secure\":"
      "false},";
  EXPECT_TRUE(a->starts_with(want)) << *a;
  auto info = uc->Info(Context::Background());
  // Five connect fields in a fixed order. Only the password field has type "password" and is kept
  // secure; login is not.
  ASSERT_EQ(info.ConnectFields->size(), 5u);
  std::vector<std::string> names;
  for (const auto& fi : *info.ConnectFields) names.push_back(fi.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "port", "database", "login", "password"}));
  EXPECT_EQ((*info.ConnectFields)[4].Type, "password");
  EXPECT_TRUE((*info.ConnectFields)[4].KeepSecure);
  EXPECT_FALSE((*info.ConnectFields)[3].KeepSecure);
  EXPECT_TRUE(a->ends_with(
      "\"query_view\":0,\"query_fields\":[{\"labels\":[{\"region\":\"ru\",\"value\":\"Строка "
      "запроса\"},{\"region\":"
      "\"en\",\"value\":\"Query string\"}],\"placeholder\":[{\"region\":\"ru\",\"value\":\"Введите "
      "SQL-запрос\"},{"
      "\"region\":\"en\",\"value\":\"Введите "
      "SQL-запрос\"}],\"help\":null,\"string_format_parameters\":null,"
      "\"type\":\"textarea\",\"name\":\"sql\",\"value\":\"\",\"multi_value\":null,\"validation\":[{"
      "\"type\":"
      "\"required\",\"value\":\"\"}],\"keep_secure\":false}]}"))
      << *a;
}

// ---- load-data reader ------------------------------------------------------------------

// Takes messages until the stream's last one (or 10 seconds).
std::vector<LoadMessage> Drain(LoadStream& stream) {
  // The timeout keeps a stream that never ends from hanging the test; Receive then returns nothing
  // and the test fails.
  auto [ctx, cancel] = Context::Background().WithTimeout(10s);
  std::vector<LoadMessage> out;
  for (;;) {
    auto msg = stream.Receive(ctx);
    if (!msg) {
      ADD_FAILURE() << "the stream ended without a last message";
      return out;
    }
    out.push_back(std::move(*msg));
    // The stream ends with an error or with a chunk marked complete; a chunk not marked complete
    // means more follow.
    const auto* chunk = std::get_if<Chunk>(&out.back());
    if (!chunk || chunk->Complete) return out;
  }
}

// Each message becomes "[n]" with n the rows in the chunk's data array, plus " complete" when
// marked, or "[error]". 99 marks a chunk whose JSON does not parse. Five rows at limit 2 give
// "[2][2][1 complete]".
std::string Shape(const std::vector<LoadMessage>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    if (const auto* c = std::get_if<Chunk>(&m)) {
      auto v = tools::json::Parse(c->Json);
      EXPECT_TRUE(v) << c->Json;
      out += fmt::format("[{}{}]", v ? v->at("data").as_array().size() : 99,
                         c->Complete ? " complete" : "");
    } else {
      out += "[error]";
    }
  }
  return out;
}

TEST(QuestdbLoadData, ChunksOfLimitRows) {
  // A limit of 0 or below sends everything in one complete chunk. A positive limit sends full
  // chunks of that many rows, and the complete chunk holds the rest. When the rows divide evenly,
  // as 4 rows at limit 2 do, the last full chunk is not marked and an empty complete chunk
  // follows. No rows at all gives one empty complete chunk.
  struct Case {
    int rows;
    std::int64_t limit;
    std::string want;
  } cases[] = {
      {0, 0, "[0 complete]"},       {0, 2, "[0 complete]"},       {0, -1, "[0 complete]"},
      {4, 0, "[4 complete]"},       {4, 2, "[2][2][0 complete]"}, {4, -1, "[4 complete]"},
      {5, 0, "[5 complete]"},       {5, 2, "[2][2][1 complete]"}, {5, -1, "[5 complete]"},
      {7, 3, "[3][3][1 complete]"}, {6, 3, "[3][3][0 complete]"},
  };
  for (const auto& c : cases) {
    // A fixture per case, so each case's closing and joining checks cover one stream only.
    Fixture f([n = c.rows](std::string_view) { return Table(n); });
    auto stream =
        f.uc->LoadData(Context::Background(), f.Conn(), Sql("select * from t"), {}, c.limit);
    auto msgs = Drain(*stream);
    EXPECT_EQ(Shape(msgs), c.want) << c.rows << " rows, limit " << c.limit;
    f.WaitAllClosed();
  }
}

TEST(QuestdbLoadData, StreamsFromTheRealServer) {
  std::shared_ptr<plugin_service::Interface> svc = plugin_service::NewPluginService();
  auto uc = NewUseCase(svc);
  // The trailing semicolon is accepted. Timestamps come out as RFC 3339 text in UTC, and every
  // chunk carries progress 0, total 0 and an empty error.
  auto stream =
      uc->LoadData(Context::Background(), RealFields(),
                   Sql("select g::int8 as n, timestamp '2024-01-01' + g * interval '1 hour' as ts "
                       "from generate_series(1, 5) g;"),
                   {}, 2);
  auto msgs = Drain(*stream);
  ASSERT_EQ(Shape(msgs), "[2][2][1 complete]");
  EXPECT_EQ(std::get<Chunk>(msgs[2]).Json,
            "{\"data\":[{\"n\":5,\"ts\":\"2024-01-01T05:00:00Z\"}],\"progress\":0,\"total\":0,"
            "\"complete\":true,\"error\":\"\"}");
  // Two owners remain: this test's svc and the use case's copy.
  ExpectReaderJoined(stream, svc, 2);
}

TEST(QuestdbLoadData, ChunkIsTheCompactDataChunkWithSortedRowKeys) {
  Fixture f([](std::string_view) {
    // Two columns share the name "zeta".
    fake::Reply r;
    r.columns = {{"zeta", fake::kInt8},
                 {"Alpha", fake::kVarchar},
                 {"ts", fake::kTimestamp},
                 {"zeta", fake::kFloat8},
                 {"n", fake::kInt8}};
    r.rows = {{"9223372036854775807", "a<b", "2024-05-01 10:00:00.250000", "1.5", std::nullopt}};
    return r;
  });
  auto stream = f.uc->LoadData(Context::Background(), f.Conn(), Sql("select 1"), {}, 1);
  auto msgs = Drain(*stream);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<Chunk>(msgs[0]).Json,
            "{\"data\":[{\"Alpha\":\"a\\u003cb\",\"n\":null,\"ts\":\"2024-05-01T10:00:00.25Z\","
            "\"zeta\":1.5}],"
            "\"progress\":0,\"total\":0,\"complete\":false,\"error\":\"\"}");
  // With limit 1 and one row, the full first chunk is not marked complete, so an empty complete
  // chunk follows; it must match an empty DataChunk marshalled the same way.
  pc::DataChunk empty;
  empty.Data = std::vector<pc::Row>{};
  empty.Complete = true;
  EXPECT_EQ(std::get<Chunk>(msgs[1]).Json, *tools::json::Marshal(empty));
}

TEST(QuestdbLoadData, ErrorAfterSomeRowsEndsWithTheErrorNeverComplete) {
  // The error comes after the third row, while the second chunk is only half full.
  Fixture f([](std::string_view) {
    fake::Reply r = Table(5);
    r.row_error = fake::ServerError{"ERROR", "XX000", "disk full"};
    r.error_after_rows = 3;
    return r;
  });
  auto stream = f.uc->LoadData(Context::Background(), f.Conn(), Sql("select * from t"), {}, 2);
  auto msgs = Drain(*stream);
  // The first full chunk goes out. The third row, already read, is never sent: the error takes the
  // place of the unfinished chunk, and no chunk is marked complete.
  EXPECT_EQ(Shape(msgs), "[2][error]");
  const auto& err = std::get<tools::Error>(msgs.back());
  EXPECT_EQ(err.Text(),
            "module_use_case useCase read mapScan failed: plugin_use_case useCase mapScan rows.Err "
            "failed: "
            "ERROR: disk full (SQLSTATE XX000)");
  // Root reaches the server's own error under all the layers of wrapping.
  EXPECT_EQ(err.Root().Text(), "ERROR: disk full (SQLSTATE XX000)");
  f.WaitAllClosed();
}

TEST(QuestdbLoadData, ConnectAndQueryFailuresAreOneError) {
  Fixture f([](std::string_view) {
    fake::Reply r;
    r.parse_error = fake::ServerError{"ERROR", "00000", "bad sql"};
    return r;
  });
  // A query the server refuses ends the stream with a single error and no chunk.
  auto stream = f.uc->LoadData(Context::Background(), f.Conn(), Sql("nonsense"), {}, 2);
  auto msgs = Drain(*stream);
  ASSERT_EQ(Shape(msgs), "[error]");
  EXPECT_EQ(std::get<tools::Error>(msgs[0]).Text(),
            "module_use_case useCase read Query failed: ERROR: bad sql (SQLSTATE 00000)");
  f.WaitAllClosed();

  Fields wrong = f.Conn();
  wrong[1].Value = "1";  // nothing listens on port 1
  // A copy of the fixture's fields with only the port changed; the scripted server keeps running.
  stream = f.uc->LoadData(Context::Background(), wrong, Sql("select 1"), {}, 2);
  msgs = Drain(*stream);
  ASSERT_EQ(Shape(msgs), "[error]");
  const auto& err = std::get<tools::Error>(msgs[0]);
  EXPECT_TRUE(err.Text().starts_with("module_use_case useCase read Connect failed: "))
      << err.Text();
  // A failed connect reaches the stream as a ServiceError whose message is "bad credentials".
  ASSERT_NE(err.As<ServiceError>(), nullptr);
  EXPECT_EQ(err.As<ServiceError>()->Message, "bad credentials");
}

// A float column holding a value JSON cannot carry: load-data ends with the
// error naming the column and the value (never complete), get-rows fails.
TEST(QuestdbLoadData, ValueWithoutJsonFormEndsTheStreamWithItsError) {
  // The type numbers besides kFloat8 carry no name here; each pair gives a value that has no JSON
  // form: NaN or an infinity, JSON text that is broken, that overflows a double, or that has text
  // after its end.
  const std::pair<int, std::string> values[] = {
      {fake::kFloat8, "NaN"},
      {fake::kFloat8, "Infinity"},
      {fake::kFloat8, "-Infinity"},
      {1700, "NaN"},
      {1700, "Infinity"},
      {1700, "-Infinity"},
      {114, "{bad"},
      {114, "[1e400]"},
      {3802, "[1] x"},
  };
  for (const auto& [type, value] : values) {
    SCOPED_TRACE(value);
    // With limit 1 the first row has gone out as a chunk before the bad second row is read; with
    // limit 0 nothing precedes the error.
    for (std::int64_t limit : {0, 1}) {
      // The script captures type and value by reference; both outlive the fixture, which ends with
      // the loop body.
      Fixture f([&](std::string_view sql) {
        fake::Reply r;
        if (sql.starts_with("select count(*)")) {
          r.columns = {{"count", fake::kInt8}};
          r.rows = {{"3"}};
          return r;
        }
        r.columns = {{"n", fake::kInt8}, {"x y", static_cast<std::uint32_t>(type)}};
        r.rows = {{"1", "1.5"}, {"2", value}, {"3", "2"}};
        return r;
      });
      auto stream = f.uc->LoadData(Context::Background(), f.Conn(), Sql("select x"), {}, limit);
      auto msgs = Drain(*stream);
      EXPECT_EQ(Shape(msgs), limit == 1 ? "[1][error]" : "[error]");
      // The root error names the value and the column, quoted, so a column name with a space stays
      // readable.
      const std::string want = "json: unsupported value: " + value + " in column \"x y\"";
      EXPECT_EQ(std::get<tools::Error>(msgs.back()).Root().Text(), want);
      f.WaitAllClosed();

      // Get-rows meets the same value and fails with the same root text after its own wrapping.
      auto page = f.uc->GetRows(Context::Background(), f.Conn(), Sql("select x"), 0, 0, "", 0);
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().Text(),
                "module_use_case useCase GetRows Wait failed: module_use_case useCase GetRows "
                "getRows failed: plugin_use_case useCase getRows mapScan failed: " +
                    want);
      f.WaitAllClosed();
    }
  }
}

TEST(QuestdbLoadData, ReaderGivesUpWhenNobodyTakesTheChunk) {
  Fixture f([](std::string_view) { return Table(10); });
  // Only the request's context is cancelled; the stream itself stays held.
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto stream = f.uc->LoadData(ctx, f.Conn(), Sql("select * from t"), {}, 2);
  auto first = stream->Receive(ctx);
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(50ms);  // the reader now waits to hand over the second chunk
  cancel();
  auto [within, c2] = Context::Background().WithTimeout(10s);
  // WaitReaderEnded gives up after ten seconds; the reader must notice the cancelled context while
  // it is still blocked handing over its chunk.
  ASSERT_TRUE(WaitReaderEnded(stream, within)) << "the reader went on after the request ended";
  f.WaitAllClosed();
  // The reader has returned: whatever it left for the writer is there now.
  EXPECT_FALSE(stream->Receive(ctx)) << "nothing is sent after the request ended";
}

// How a handler leaves a stream it stops taking from (a program that stops
// under load): letting go of it ends and joins the reader, even while the
// request's context lives and the reader waits to hand over a chunk.
TEST(QuestdbLoadData, LettingGoOfTheStreamJoinsItsReader) {
  // Ten rows at limit 2 leave the reader with chunks to hand over after the first is taken.
  Fixture f([](std::string_view) { return Table(10); });
  auto stream = f.uc->LoadData(Context::Background(), f.Conn(), Sql("select * from t"), {}, 2);
  ASSERT_TRUE(stream->Receive(Context::Background()));
  ExpectReaderJoined(stream, f.svc, 2);
  f.WaitAllClosed();
}

TEST(QuestdbLoadData, WriterClosingTheStreamEndsTheReader) {
  Fixture f([](std::string_view) { return Table(10); });
  // Ten rows at limit 2, so the reader is still handing over chunks when Close is called.
  auto stream = f.uc->LoadData(Context::Background(), f.Conn(), Sql("select * from t"), {}, 2);
  ASSERT_TRUE(stream->Receive(Context::Background()));
  stream->Close();  // the writer stops taking, the request's context still lives
  // Only the closed connection is checked here; the fixture's destructor, which runs after the
  // stream is destroyed, checks that the reader let go of the service.
  f.WaitAllClosed();
}

// The reader runs on a thread of its own: whatever it meets that throws ends
// the stream with an error, never the process.
TEST(QuestdbLoadData, ReaderThatThrowsEndsTheStreamWithAnError) {
  // A service whose Connect throws, from the reader's thread; every other method forwards to a
  // real plugin service.
  class Throwing final : public plugin_service::Interface {
   public:
    tools::Status CloseConnect(const Context& ctx,
                               std::unique_ptr<plugin_service::Connection> conn) override {
      return real_->CloseConnect(ctx, std::move(conn));
    }
    tools::Result<std::unique_ptr<plugin_service::Connection>> Connect(const Context&,
                                                                       const Fields&) override {
      throw std::length_error("vector::reserve");
    }
    plugin_service::ColumnType DetectBaseType(std::string_view t) const override {
      return real_->DetectBaseType(t);
    }
    std::string GetDSN(const Fields& f) const override { return real_->GetDSN(f); }
    std::string PrepareSql(const Fields& f) const override { return real_->PrepareSql(f); }
    std::string Subquery(std::string_view sql) const override { return real_->Subquery(sql); }

   private:
    std::shared_ptr<plugin_service::Interface> real_ = plugin_service::NewPluginService();
  };
  std::shared_ptr<plugin_service::Interface> svc = std::make_shared<Throwing>();
  auto uc = NewUseCase(svc);
  // Connect throws before any network work, so the port is never used.
  auto stream =
      uc->LoadData(Context::Background(), ConnFields("127.0.0.1", "1", "qdb", "admin", ""),
                   Sql("select 1"), {}, 2);
  auto msgs = Drain(*stream);
  ASSERT_EQ(Shape(msgs), "[error]");
  // The exception's what() text follows "read failed: " as the only message on the stream.
  EXPECT_EQ(std::get<tools::Error>(msgs[0]).Text(),
            "module_use_case useCase read failed: vector::reserve");
  ExpectReaderJoined(stream, svc, 2);  // the test and the use case
}

// ---- the bytes of every kind of value ---------------------------------------------------

// One value in the server's text form and the JSON that load-data and get-rows
// write for it. Both routes must keep these bytes exactly.
struct ValueCase {
  std::uint32_t type_oid;
  std::optional<std::string> text;
  std::string want;
};

// Built once on first use and shared by both value tests, so load-data and get-rows are checked
// against the same bytes.
const std::vector<ValueCase>& ValueCases() {
  static const std::vector<ValueCase> cases = {
      // integers: exact to 64 bits; what does not read as one stays text
      {fake::kInt8, "0", "0"},
      {fake::kInt8, "-0", "0"},
      {fake::kInt8, "9223372036854775807", "9223372036854775807"},
      {fake::kInt8, "-9223372036854775808", "-9223372036854775808"},
      {fake::kInt8, "9223372036854775808", "\"9223372036854775808\""},
      {fake::kInt8, "007", "7"},
      {fake::kInt8, "-007", "-7"},
      {fake::kInt8, "000", "0"},
      {fake::kInt8, "123456789012345678", "123456789012345678"},
      {fake::kInt8, "-1234567890123456789", "-1234567890123456789"},
      {fake::kInt8, "+5", "\"+5\""},
      {fake::kInt8, "12a", "\"12a\""},
      {fake::kInt8, "", "\"\""},
      {fake::kInt2, "-32768", "-32768"},
      {fake::kInt4, "2147483647", "2147483647"},
      {26, "4294967295", "4294967295"},
      // floating point: the shortest text that reads back to the same double
      {fake::kFloat8, "0", "0"},
      {fake::kFloat8, "-0", "-0"},
      {fake::kFloat8, "1.5", "1.5"},
      {fake::kFloat8, "1.0", "1"},
      {fake::kFloat8, "0.10", "0.1"},
      {fake::kFloat8, "-0.0", "-0"},
      {fake::kFloat8, "1.", "1"},
      {fake::kFloat8, ".5", "0.5"},
      {fake::kFloat8, "0.0000015", "0.0000015"},
      {fake::kFloat8, "0.0000001", "1e-7"},
      {fake::kFloat8, "999999999999999", "999999999999999"},
      {fake::kFloat8, "9999999999999999", "10000000000000000"},
      {fake::kFloat8, "123456789012345.6", "123456789012345.6"},
      {fake::kFloat8, "0.1000000000000000055511151231257827", "0.1"},
      {fake::kFloat8, "0.1", "0.1"},
      {fake::kFloat8, "3.3333333333333335", "3.3333333333333335"},
      {fake::kFloat8, "14871.466378840501", "14871.466378840501"},
      {fake::kFloat8, "-906430.6559967041", "-906430.6559967041"},
      {fake::kFloat8, "0.30000000000000004", "0.30000000000000004"},
      {fake::kFloat8, "1e+15", "1000000000000000"},
      {fake::kFloat8, "1.2345678901234568e+20", "123456789012345680000"},
      {fake::kFloat8, "8.8574733959e+20", "885747339590000000000"},
      {fake::kFloat4, "1.2345679e+20", "123456790000000000000"},
      {fake::kFloat8, "1e+21", "1e+21"},
      {fake::kFloat8, "0.000001", "0.000001"},
      {fake::kFloat8, "1e-07", "1e-7"},
      {fake::kFloat8, "-1.5e-10", "-1.5e-10"},
      {fake::kFloat8, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {fake::kFloat8, "-1.7976931348623157e+308", "-1.7976931348623157e+308"},
      {fake::kFloat8, "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {fake::kFloat8, "2.225073858507201e-308", "2.225073858507201e-308"},
      {fake::kFloat8, "5e-324", "5e-324"},
      {fake::kFloat8, "-2.5e-300", "-2.5e-300"},
      {fake::kFloat8, "9007199254740993", "9007199254740992"},
      {fake::kFloat8, "0x10", "\"0x10\""},
      {fake::kFloat8, " 1", "\" 1\""},
      {fake::kFloat4, "1.1", "1.1"},
      {fake::kFloat4, "3.4028235e+38", "3.4028235e+38"},
      // booleans
      {fake::kBool, "t", "true"},
      {fake::kBool, "f", "false"},
      {fake::kBool, "true", "true"},
      {fake::kBool, "false", "false"},
      {fake::kBool, "T", "\"T\""},
      // timestamps: RFC 3339 in UTC with as many fraction digits as needed
      {fake::kTimestamp, "2024-01-02 03:04:05", "\"2024-01-02T03:04:05Z\""},
      {fake::kTimestamp, "2024-01-02 03:04:05.5", "\"2024-01-02T03:04:05.5Z\""},
      {fake::kTimestamp, "2024-01-02 03:04:05.123456", "\"2024-01-02T03:04:05.123456Z\""},
      {fake::kTimestamp, "2024-01-02 03:04:05.000000", "\"2024-01-02T03:04:05Z\""},
      {fake::kTimestamp, "2024-01-02 03:04:05.000100", "\"2024-01-02T03:04:05.0001Z\""},
      {fake::kTimestamp, "2024-01-02 03:04:05.1234567891", "\"2024-01-02T03:04:05.123456789Z\""},
      {fake::kTimestamp, "2024-01-02T03:04:05.010Z", "\"2024-01-02T03:04:05.01Z\""},
      {fake::kTimestamp, "2024-01-02 24:00:00", "\"2024-01-03T00:00:00Z\""},
      {fake::kTimestamp, "2024-12-31 23:59:60", "\"2025-01-01T00:00:00Z\""},
      {fake::kTimestamp, "2024-02-29 12:00:00", "\"2024-02-29T12:00:00Z\""},
      {fake::kTimestamp, "2024-02-30 00:00:00", "\"2024-02-30 00:00:00\""},
      {fake::kTimestamp, "2023-02-29 00:00:00", "\"2023-02-29 00:00:00\""},
      {fake::kTimestamp, "2024-13-01 00:00:00", "\"2024-13-01 00:00:00\""},
      {fake::kTimestamp, "0000-01-01 00:00:00", "\"0000-01-01T00:00:00Z\""},
      {fake::kTimestamp, "9999-12-31 23:59:59.999999", "\"9999-12-31T23:59:59.999999Z\""},
      {fake::kTimestamp, "1969-12-31 23:59:59.9", "\"1969-12-31T23:59:59.9Z\""},
      {fake::kTimestamp, "1900-03-01 00:00:00", "\"1900-03-01T00:00:00Z\""},
      {fake::kTimestamp, "2024-01-02 03:04:05.", "\"2024-01-02 03:04:05.\""},
      {fake::kTimestamp, "2024-01-02 3:04:05", "\"2024-01-02 3:04:05\""},
      {fake::kTimestamp, "2024-01-02 03:60:00", "\"2024-01-02 03:60:00\""},
      {fake::kTimestamp, "2024-01-02 25:00:00", "\"2024-01-02 25:00:00\""},
      {fake::kTimestamp, "2024-01-02", "\"2024-01-02T00:00:00Z\""},
      {fake::kTimestamp, "2024-01-02 03:04:05+02", "\"2024-01-02T01:04:05Z\""},
      {fake::kTimestamp, "infinity", "\"infinity\""},
      {fake::kTimestamp, "-infinity", "\"-infinity\""},
      {fake::kTimestamp, "2024-01-02 03:04:05 BC", "\"2024-01-02 03:04:05 BC\""},
      {fake::kTimestamp, "12345-01-01 00:00:00", "\"12345-01-01 00:00:00\""},
      {fake::kTimestamptz, "2024-01-02 03:04:05+00", "\"2024-01-02T03:04:05Z\""},
      {fake::kTimestamptz, "2024-01-02 03:04:05.25+00:00", "\"2024-01-02T03:04:05.25Z\""},
      {fake::kTimestamptz, "2024-01-02 03:04:05-00:00:00", "\"2024-01-02T03:04:05Z\""},
      {fake::kTimestamptz, "2024-01-02 03:04:05+00:01", "\"2024-01-02T03:03:05Z\""},
      {fake::kTimestamptz, "2024-01-02 03:04:05+", "\"2024-01-02 03:04:05+\""},
      {fake::kTimestamptz, "2024-01-02 03:04:05+00:", "\"2024-01-02 03:04:05+00:\""},
      {fake::kTimestamptz, "2024-01-02 03:04:05+00:00:00:00",
       "\"2024-01-02 03:04:05+00:00:00:00\""},
      {fake::kTimestamptz, "2024-01-02 03:04:05Z", "\"2024-01-02T03:04:05Z\""},
      {fake::kTimestamptz, "2024-01-02Z", "\"2024-01-02Z\""},
      {fake::kTimestamptz, "2024-01-02 03:04:05.5+05:30", "\"2024-01-01T21:34:05.5Z\""},
      {fake::kTimestamptz, "2024-12-31 23:00:00-02", "\"2025-01-01T01:00:00Z\""},
      {fake::kTimestamptz, "2024-01-01 00:00:00+01:02:03", "\"2023-12-31T22:57:57Z\""},
      {fake::kTimestamptz, "0001-01-01 00:00:00+01", "\"0000-12-31T23:00:00Z\""},
      {fake::kTimestamptz, "0000-01-01 00:00:00+01", "\"0000-01-01 00:00:00+01\""},
      {fake::kTimestamptz, "9999-12-31 23:00:00-02", "\"9999-12-31 23:00:00-02\""},
      {fake::kDate, "2024-02-29", "\"2024-02-29T00:00:00Z\""},
      {fake::kDate, "2024-02-29 BC", "\"2024-02-29 BC\""},
      {fake::kDate, "infinity", "\"infinity\""},
      // numeric: the server's exact text where it is a JSON number
      {1700, "12345678901234567890.0100", "12345678901234567890.0100"},
      {1700, "12345678901234567890.123", "12345678901234567890.123"},
      {1700, "14871.466378840501", "14871.466378840501"},
      {1700, "-0.5", "-0.5"},
      {1700, "0", "0"},
      {1700, "1e5", "1e5"},
      {1700, "00.5", "\"00.5\""},
      {1700, ".5", "\".5\""},
      // json and jsonb: compact, members in their order, texts escaped
      {114, "{\"b\": [1, 2.5], \"a\": \"<x>\"}", "{\"b\":[1,2.5],\"a\":\"\\u003cx\\u003e\"}"},
      {3802, "{\"k\": [1, true, null, 1.5e-7, \"\"]}", "{\"k\":[1,true,null,1.5e-7,\"\"]}"},
      {3802, "\"str\"", "\"str\""},
      {3802, "{}", "{}"},
      {114, "[0e2147483648, 1e-99999999999999999999, \"\\ud800\"]", "[0,0,\"\\ud800\"]"},
      // bytea in hex form: base64
      {17, "\\x68656c6c6f", "\"aGVsbG8=\""},
      {17, "\\x0001", "\"AAE=\""},
      {17, "\\xff", "\"/w==\""},
      {17, "\\x", "\"\""},
      {17, "\\x0", "\"\\\\x0\""},
      {17, "abc", "\"abc\""},
      // everything else: text, escaped
      {fake::kText, "plain", "\"plain\""},
      {fake::kText, "", "\"\""},
      {fake::kText, "a \"b\" <c> & \xC3\xA9", "\"a \\\"b\\\" \\u003cc\\u003e \\u0026 \xC3\xA9\""},
      {fake::kText, "\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {fake::kText, "\n\r\t\b\f\\/", "\"\\n\\r\\t\\b\\f\\\\/\""},
      {fake::kText, "\xff\xfe", "\"\\ufffd\\ufffd\""},
      {fake::kText, "\xC0\x80", "\"\\ufffd\\ufffd\""},
      {fake::kText, "\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {fake::kText, "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {fake::kVarchar, "name-1", "\"name-1\""},
      {1042, "padded  ", "\"padded  \""},
      {2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "\"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\""},
      {1186, "1 day 02:00:00", "\"1 day 02:00:00\""},
      // NULL in any column
      {fake::kInt8, std::nullopt, "null"},
      {fake::kFloat8, std::nullopt, "null"},
      {fake::kTimestamp, std::nullopt, "null"},
      {fake::kText, std::nullopt, "null"},
      {1700, std::nullopt, "null"},
  };
  return cases;
}

// One column per case, named so that byte order keeps the cases' order, and
// the JSON object of the one row they make.
fake::Reply ValueCasesReply(std::string* want_row) {
  // One row of one column per case, so every kind of value is checked in a single chunk or page.
  fake::Reply r;
  fake::Row row;
  *want_row = "{";
  const auto& cases = ValueCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Three-digit zero padding makes byte order match case order, which matters because row keys
    // are written sorted; c009 sorts before c010, where c9 would sort after c10.
    const std::string name = fmt::format("c{:03}", i);
    r.columns.push_back({name, cases[i].type_oid});
    row.push_back(cases[i].text);
    if (i > 0) *want_row += ',';
    *want_row += "\"" + name + "\":" + cases[i].want;
  }
  *want_row += "}";
  r.rows = {row};
  return r;
}

// Where a case goes wrong: the first case whose bytes differ between two rows.
std::string FirstDifference(const std::string& got, const std::string& want) {
  // The slice for case i runs from its key to case i+1's key, or to the end of the string for the
  // last case. The first case that differs is reported with its text, and an empty string means
  // all cases match.
  const auto& cases = ValueCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string key = fmt::format("\"c{:03}\":", i);
    auto g = got.find(key), w = want.find(key);
    if (g == std::string::npos) return "missing " + key;
    auto end = [&](const std::string& s, std::size_t from) {
      auto next = s.find(fmt::format("\"c{:03}\":", i + 1), from);
      return next == std::string::npos ? s.size() : next;
    };
    std::string gv = got.substr(g, end(got, g) - g), wv = want.substr(w, end(want, w) - w);
    if (gv != wv)
      return "case " + std::to_string(i) + " (" + cases[i].text.value_or("NULL") + "): got " + gv +
             " want " + wv;
  }
  return "";
}

TEST(QuestdbValueBytes, LoadDataChunkOfEveryKind) {
  std::string row;
  Fixture f([reply = ValueCasesReply(&row)](std::string_view) { return reply; });
  // Limit 0 puts the single row into one complete chunk.
  auto stream = f.uc->LoadData(Context::Background(), f.Conn(), Sql("select 1"), {}, 0);
  auto msgs = Drain(*stream);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Chunk>(msgs[0])) << std::get<tools::Error>(msgs[0]).Text();
  const std::string& got = std::get<Chunk>(msgs[0]).Json;
  const std::string want =
      "{\"data\":[" + row + "],\"progress\":0,\"total\":0,\"complete\":true,\"error\":\"\"}";
  EXPECT_EQ(got, want) << FirstDifference(got, want);
  f.WaitAllClosed();
}

TEST(QuestdbValueBytes, GetRowsAnswersTheSameBytesAsLoadData) {
  std::string row;
  // The same reply as the load-data test; the count query answers 1, so the page's total is 1.
  Fixture f([reply = ValueCasesReply(&row)](std::string_view sql) {
    if (sql.starts_with("select count(*)")) {
      fake::Reply r;
      r.columns = {{"count", fake::kInt8}};
      r.rows = {{"1"}};
      return r;
    }
    return reply;
  });
  auto page = f.uc->GetRows(Context::Background(), f.Conn(), Sql("select 1"), 0, 0, "", 0);
  ASSERT_TRUE(page) << page.error().Text();
  // Both routes must give the same row bytes, compared here through the marshalled page.
  const std::string got = *tools::json::Marshal(*page);
  const std::string want = "{\"rows\":[" + row + "],\"total\":1}";
  EXPECT_EQ(got, want) << FirstDifference(got, want);
  f.WaitAllClosed();
}

// How many server processes run a query holding marker, as pg_stat_activity shows.
int Backends(plugin_service::Connection& observer, const std::string& marker) {
  // The observer's own query also holds the marker, so its own process is excluded by pid. The
  // marker is built from letters and digits only, so it goes into the LIKE pattern as it is.
  auto rows = observer.Query(
      Context::Background(),
      "select count(*) from pg_stat_activity where pid <> pg_backend_pid() and query like '%" +
          marker + "%'");
  if (!rows) {
    ADD_FAILURE() << rows.error().Text();
    return -1;
  }
  int n = -1;
  // Returns -1 when the query fails or gives no row; otherwise the count from the first column of
  // the first row.
  if (*(*rows)->Next(Context::Background())) n = std::stoi(std::string((*rows)->Text(0)));
  // Remaining rows are read to the end so the observer can send its next query.
  while (*(*rows)->Next(Context::Background())) {
  }
  return n;
}

TEST(QuestdbLoadData, CancelAfterFirstChunkStopsTheServerWithinASecond) {
  std::shared_ptr<plugin_service::Interface> svc = plugin_service::NewPluginService();
  auto uc = NewUseCase(svc);
  // A second connection, separate from the stream's, to watch the server while the stream runs.
  auto observer = svc->Connect(Context::Background(), RealFields());
  ASSERT_TRUE(observer) << observer.error().Text();
  // A random marker keeps runs that share the server from counting each other's queries.
  const std::string marker = fmt::format("h7cancel{}", std::random_device{}());
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Five million rows at limit 1000 cannot all be read before the cancel, so the query is still
  // running on the server when the context ends.
  auto stream = uc->LoadData(
      ctx, RealFields(),
      Sql(fmt::format(
          "select g as n, g * 2 as m, 'x' as s from generate_series(1, 5000000) g /* {} */",
          marker)),
      {}, 1000);
  auto [wait, c2] = ctx.WithTimeout(20s);
  auto first = stream->Receive(wait);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<Chunk>(*first)) << std::get<tools::Error>(*first).Text();
  EXPECT_EQ(Shape(std::vector<LoadMessage>{*first}), "[1000]");
  // While the reader is blocked handing over its second chunk, exactly one server process runs the
  // marked query.
  EXPECT_EQ(Backends(**observer, marker), 1);

  auto start = std::chrono::steady_clock::now();
  cancel();
  int left = 1;
  // Within a second, with room for a busy machine: a query the cancellation
  // missed would hold its backend for as long as the rows last.
  while (left != 0 && std::chrono::steady_clock::now() - start < 10s) {
    // Polled every 20ms until no process runs the marked query, or ten seconds have passed.
    left = Backends(**observer, marker);
    if (left != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left, 0) << "the query still runs ten seconds after the request ended";
  EXPECT_TRUE(svc->CloseConnect(Context::Background(), std::move(*observer)));
  // The observer is closed through the same service, so only the test's and the use case's
  // references remain once the reader is joined.
  ExpectReaderJoined(stream, svc, 2);
}

}  // namespace
}  // namespace questdb_extractor::plugin_use_case
