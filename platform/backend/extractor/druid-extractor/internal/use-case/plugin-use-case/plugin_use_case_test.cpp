/*
 * Tests the Druid use case against a local HTTP server that answers the /status and SQL routes
 * with responses each test sets. The fixture builds a plugin service and a use case, each with its
 * own recording logger, and points the connect fields at that server. Tests check the exact Info
 * JSON, which requests CheckConnection and GetColumns send and how they fail, and how LoadData
 * chunks rows, converts values and ends on errors. Other tests check that the reader stops when
 * the caller cancels or closes the stream, and that numbers keep their exact value or shortest
 * double text.
 */
#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <thread>

#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/reader.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/reader.hpp"
#include "tools/config/version.hpp"
#include "tools/remote/plugin-client/plugin_client.hpp"
#include "tools/server-errors/server_errors.hpp"
#include "tools/testing/fake-http/fake_http.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace druid_extractor::plugin_use_case {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using tools::testing::FakeHttpServer;
using tools::testing::FakeResponse;
using tools::testing::RecordingLogger;
using Level = tools::logging::Level;
namespace pc = tools::plugin_client;
namespace types = tools::types;

// Every SQL post goes to this path; AnswerSql routes it, and the tests compare request targets
// with it.
constexpr std::string_view kSqlPath = "/druid/v2/sql";

// A Druid whose status call answers; its SQL answers are set per test.
class DruidUseCase : public ::testing::Test {
 protected:
  // Each test gets a new server whose /status answers 200, so Connect succeeds until a test
  // reroutes it. The print sink drops the service's output. Only `log`, the use case's logger, is
  // checked by the tests.
  void SetUp() override {
    druid = FakeHttpServer::Start();
    druid->Route("GET", "/status", {.status = 200, .body = R"({"version":"27.0.0"})"});
    backend =
        plugin_service::NewPluginService({plugin_service::WithLogger(backendLog),
                                          plugin_service::WithPrint([](std::string_view) {})});
    uc = NewUseCase(backend, {WithLogger(log)});
  }

  // Login and password are empty, and the port is the one the server actually listens on.
  Fields Connect() const {
    return {{"host", "127.0.0.1", std::nullopt},
            {"port", std::to_string(druid->Port()), std::nullopt},
            {"login", "", std::nullopt},
            {"password", "", std::nullopt}};
  }
  // The only query field is "sql".
  static Fields Query(std::string sql) { return {{"sql", std::move(sql), std::nullopt}}; }

  // Routes stay in force until rerouted, so a later answer replaces the earlier one for the same
  // path.
  void AnswerSql(FakeResponse r) { druid->Route("POST", std::string(kSqlPath), std::move(r)); }

  // Every message of a stream up to its last one.
  static std::vector<LoadMessage> Drain(LoadStream& stream, const tools::Context& ctx) {
    // Drain ends when Receive fails, when a message is not a Chunk (an error), or on a chunk
    // marked Complete. The last message returned is therefore a complete chunk or an error.
    std::vector<LoadMessage> out;
    for (;;) {
      auto m = stream.Receive(ctx);
      if (!m) return out;
      out.push_back(std::move(*m));
      if (auto* c = std::get_if<Chunk>(&out.back()); c == nullptr || c->Complete) return out;
    }
  }

  std::vector<LoadMessage> Load(const std::vector<types::ColumnInfo>& columns, std::int64_t limit,
                                std::string sql = "select * from t") {
    // The ten-second timeout turns a hung reader into a failed test instead of a blocked run.
    // CancelOnExit cancels the context when Load returns.
    auto [ctx, cancel] = tools::Context::Background().WithTimeout(10s);
    tools::CancelOnExit stop(cancel);
    auto stream = uc->LoadData(ctx, Connect(), Query(std::move(sql)), columns, limit);
    return Drain(*stream, ctx);
  }

  // "Within a second", with room for a busy machine: a reader that missed the
  // caller leaving would wait on its stalled server for an hour.
  static constexpr std::chrono::seconds kWithinASecond{10};

  // Waits until the reader feeding stream has returned.
  static bool ReaderEnded(const std::shared_ptr<LoadStream>& stream,
                          std::chrono::milliseconds within) {
    // The timeout bounds the wait, so a false result means the reader had not returned within the
    // time allowed.
    auto [ctx, cancel] = tools::Context::Background().WithTimeout(within);
    tools::CancelOnExit stop(cancel);
    return extractor::plugin_use_case::WaitReaderEnded(stream, ctx);
  }

  std::unique_ptr<FakeHttpServer> druid;
  // Receives what the plugin service logs; kept apart so assertions on `log` see only the use
  // case's own lines.
  std::shared_ptr<RecordingLogger> backendLog = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<plugin_service::Interface> backend;
  std::unique_ptr<Interface> uc;
};

// ---- Info -----------------------------------------------------------------------------

TEST_F(DruidUseCase, InfoDescribesTheExtractorExactly) {
  // VersionText is global, so it is saved and restored around the call. The trailing newline is
  // kept, and the expected JSON carries it verbatim.
  const std::string saved = tools::VersionText;
  tools::VersionText = "1.1.0\n";
  auto text = tools::json::Marshal(uc->Info(tools::Context::Background()));
  tools::VersionText = saved;
  ASSERT_TRUE(text);
  // Builds the expected JSON for one required connect field. keep_secure is true only for the
  // password field.
  auto field = [](std::string name, std::string type, std::string ru, std::string en, bool secure) {
    return R"({"labels":[{"region":"ru","value":")" + ru + R"("},{"region":"en","value":")" + en +
           R"("}],"placeholder":null,"help":null,"string_format_parameters":null,"type":")" + type +
           R"(","name":")" + name +
           R"(","value":"","multi_value":null,"validation":[{"type":"required","value":""}],"keep_secure":)" +
           (secure ? "true" : "false") + "}";
  };
  // The whole expected text, compared byte for byte, so member order and null members matter. The
  // one query field is a textarea named "sql".
  const std::string want =
      R"({"sys_name":"druid-extractor","name":[{"region":"ru","value":"Druid"},{"region":"en","value":"Druid"}],)"
      R"("version":"1.1.0\n","type":[0],"cache_type":"druid","connect_fields":[)" +
      field("host", "string", "Адрес сервера", "Server address", false) + "," +
      field("port", "string", "Порт сервера", "Port", false) + "," +
      field("login", "string", "Имя пользователя", "Username", false) + "," +
      field("password", "password", "Пароль", "Password", true) +
      R"(],"query_view":0,"query_fields":[{"labels":[{"region":"ru","value":"Строка запроса"},)"
      R"({"region":"en","value":"Query string"}],"placeholder":[{"region":"ru","value":"Введите SQL-запрос"},)"
      R"({"region":"en","value":"Введите SQL-запрос"}],"help":null,"string_format_parameters":null,)"
      R"("type":"textarea","name":"sql","value":"","multi_value":null,)"
      R"("validation":[{"type":"required","value":""}],"keep_secure":false}]})";
  EXPECT_EQ(*text, want);
  // Info is built without any request to Druid.
  EXPECT_EQ(druid->RequestCount(), 0u);
}

// ---- CheckConnection ---------------------------------------------------------------------

TEST_F(DruidUseCase, CheckConnectionCallsOnlyTheStatusEndpoint) {
  // A working server takes exactly one request, to /status; no SQL is sent.
  ASSERT_TRUE(uc->CheckConnection(tools::Context::Background(), Connect()));
  auto reqs = druid->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/status");

  // A 403 from /status makes Connect fail. The error text chains each layer's message; "Failed
  // after 1 attempt(s)" shows that only one attempt is made.
  druid->Route("GET", "/status", {.status = 403});
  auto st = uc->CheckConnection(tools::Context::Background(), Connect());
  ASSERT_FALSE(st);
  EXPECT_THAT(
      st.error().Text(),
      StartsWith(
          "module_use_case useCase CheckConnection Connect failed: connection_service connService "
          "Connect Open failed: plugin_service pluginService connect Status failed: Failed after 1 "
          "attempt(s). Last error: GET "));
  // Not a service error: the caller answers it with status 500.
  EXPECT_EQ(st.error().As<tools::server_errors::ServiceError>(), nullptr);
}

// ---- GetColumns -------------------------------------------------------------------------

TEST_F(DruidUseCase, GetColumnsAsksForTheHeaderRowOfTheWrappedQuery) {
  // A header-only answer: for each column, Druid's type and SQL type.
  AnswerSql(
      {.status = 200,
       .body =
           R"([{"__time":{"type":"LONG","sqlType":"TIMESTAMP"},"added":{"type":"LONG","sqlType":"BIGINT"},)"
           R"("channel":{"type":"STRING","sqlType":"VARCHAR"}}])"});
  // Leading blanks are trimmed and the trailing semicolons and newline are dropped, giving "select
  // * from wiki ". The body below shows that text wrapped by ColumnsQuery.
  auto resp =
      uc->GetColumns(tools::Context::Background(), Connect(), Query("  select * from wiki ;; \n"));
  ASSERT_TRUE(resp) << resp.error();
  // Path is the column's position: "0", "1", "2". BaseType is 2 for TIMESTAMP, 1 for BIGINT and 0
  // for VARCHAR.
  EXPECT_EQ(
      tools::json::Marshal(*resp).value(),
      R"({"columns":[{"Name":"__time","Path":"0","Type":"TIMESTAMP","BaseType":2},)"
      R"({"Name":"added","Path":"1","Type":"BIGINT","BaseType":1},)"
      R"({"Name":"channel","Path":"2","Type":"VARCHAR","BaseType":0}],"progress_type":null})");
  auto reqs = druid->Requests();
  // Two requests: the status check, then the SQL post.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/status");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, kSqlPath);
  EXPECT_EQ(reqs[1].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Basic Og==");
  EXPECT_EQ(
      reqs[1].body,
      R"({"query":"select * from (select * from wiki ) t where 1 = 0","resultFormat":"object",)"
      R"("header":true,"typesHeader":true,"sqlTypesHeader":true})");
}

// Each case reroutes /status. Only some cases set an SQL answer; the first case fails before any
// SQL is sent.
TEST_F(DruidUseCase, GetColumnsFailuresArePlainErrors) {
  struct Case {
    std::string name;
    std::optional<FakeResponse> status, sql;
    std::string text;
  };
  std::vector<Case> cases = {
      {"status refused", FakeResponse{.status = 401}, std::nullopt,
       "plugin_use_case useCase GetColumns Connect failed: connection_service connService Connect "
       "Open failed: "},
      {"sql rejected", std::nullopt,
       FakeResponse{.status = 400, .body = R"({"error":"Plan validation failed"})"},
       "plugin_use_case useCase GetColumns HTTPPost failed: plugin_service HTTPSender sendRq do "
       "failed: StatusCode: "
       "400"},
      {"not json", std::nullopt, FakeResponse{.status = 200, .body = "oops"},
       "plugin_use_case useCase GetColumns HTTPPost failed: plugin_service HTTPSender sendRq do "
       "failed: json: "},
      {"no header row", std::nullopt, FakeResponse{.status = 200, .body = "[]"},
       "plugin_use_case useCase GetColumns FormColumns failed: Columns not found!"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without their own status answer get a working one, undoing the 401 left by an earlier
    // case.
    druid->Route("GET", "/status",
                 c.status.value_or(FakeResponse{.status = 200, .body = R"({"version":"1"})"}));
    if (c.sql) AnswerSql(*c.sql);
    auto resp = uc->GetColumns(tools::Context::Background(), Connect(), Query("select 1"));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Text(), StartsWith(c.text));
    // No case is a service error, so the caller answers each with status 500.
    EXPECT_EQ(resp.error().As<tools::server_errors::ServiceError>(), nullptr);
  }
}

// ---- LoadData ---------------------------------------------------------------------------

std::string Rows(int n) {
  // For example, Rows(2) gives [{"n":0,"s":"r0"},{"n":1,"s":"r1"}].
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += fmt::format(R"({{"n":{},"s":"r{}"}})", i, i);
  }
  return out + "]";
}

// n is filed under path "0" with base type 1, and s under path "1" with base type 0.
const std::vector<types::ColumnInfo> kNumberAndText = {{"n", "0", "BIGINT", 1},
                                                       {"s", "1", "VARCHAR", 0}};

TEST_F(DruidUseCase, LoadDataChunksTheAnswerByLimit) {
  struct Case {
    int rows;
    std::int64_t limit;
    std::vector<std::size_t> chunks;
  };
  // A limit of zero or below sends every row in one complete chunk. A positive limit sends chunks
  // of that many rows. When the rows divide exactly, as with 4 rows by 2 or 5 by 5, an extra empty
  // complete chunk closes the stream; with 5 rows by 2 the last chunk holds 1 row and is itself
  // complete. Zero rows always give one empty chunk.
  const std::vector<Case> cases = {
      {0, 0, {0}},
      {0, 2, {0}},
      {0, -1, {0}},
      {4, 0, {4}},
      {4, 2, {2, 2, 0}},
      {4, -1, {4}},
      {5, 0, {5}},
      {5, 2, {2, 2, 1}},
      {5, -1, {5}},
      {5, 5, {5, 0}},
      {5, 1, {1, 1, 1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} rows, limit {}", c.rows, c.limit));
    AnswerSql({.status = 200, .body = Rows(c.rows)});
    // Cleared so the request checks below see only this load's status and SQL requests.
    druid->ClearRequests();
    // Blanks go at both ends, then the final semicolons: the blank before them stays.
    auto msgs = Load(kNumberAndText, c.limit, " select * from t ;; \n");
    ASSERT_EQ(msgs.size(), c.chunks.size());
    // Row index that runs across chunks. With limit 2, the second chunk starts at row 2.
    int next = 0;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      const auto* chunk = std::get_if<Chunk>(&msgs[i]);
      ASSERT_NE(chunk, nullptr);
      const bool last = i + 1 == msgs.size();
      EXPECT_EQ(chunk->Complete, last);
      // The text is exactly the record the platform reads.
      pc::DataChunk want;
      want.Data = std::vector<pc::Row>();
      for (std::size_t k = 0; k < c.chunks[i]; ++k, ++next) {
        want.Data->push_back(pc::Row{{"0", boost::json::value(next)},
                                     {"1", boost::json::value(fmt::format("r{}", next))}});
      }
      want.Complete = last;
      EXPECT_EQ(chunk->Json, tools::json::Marshal(want).value());
    }
    auto reqs = druid->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, kSqlPath);
    // Loading asks for no header rows, unlike GetColumns.
    EXPECT_EQ(
        reqs[1].body,
        R"({"query":"select * from t ","resultFormat":"object","header":false,"typesHeader":false,)"
        R"("sqlTypesHeader":false})");
    EXPECT_EQ(reqs[1].Header("Accept"), "application/json");
    EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  }
  // A successful load writes nothing to the use case's log.
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(DruidUseCase, LoadDataFilesValuesByPathAndRewritesTimestamps) {
  // The second row leaves out most keys; those keys are absent in its output row, not null. Key
  // "x" names no requested column and is dropped.
  AnswerSql(
      {.status = 200,
       .body =
           R"([{"t":"2023-03-01T12:34:56.789Z","d":"2023-03-01T00:00:00.000Z","n":9007199254740993,)"
           R"("f":1.0,"g":0.1,"s":null,"b":true,"x":"not requested","j":{"k":[1,"<&>"]}},)"
           R"({"t":null,"n":-1.5e3}])"});
  // "t" (typed "timestamp") and "d" (typed DATE) share base type 2, but only "t" is rewritten in
  // the output; "d" keeps Druid's text.
  const std::vector<types::ColumnInfo> columns = {
      {"t", "0", "timestamp", 2}, {"d", "1", "DATE", 2},         {"n", "2", "BIGINT", 1},
      {"f", "3", "DOUBLE", 1},    {"g", "4", "FLOAT", 1},        {"s", "5", "VARCHAR", 0},
      {"b", "6", "BOOLEAN", 3},   {"j", "7", "COMPLEX<json>", 0}};
  auto msgs = Load(columns, 0);
  ASSERT_EQ(msgs.size(), 1u);
  const auto* chunk = std::get_if<Chunk>(&msgs[0]);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(
      chunk->Json,
      R"({"data":[{"0":"2023-03-01 12:34:56","1":"2023-03-01T00:00:00.000Z","2":9007199254740993,"3":1,)"
      R"("4":0.1,"5":null,"6":true,"7":{"k":[1,"\u003c\u0026\u003e"]}},{"0":null,"2":-1500}],)"
      R"("progress":0,"total":0,"complete":true,"error":""})");
}

TEST_F(DruidUseCase, LoadDataEndsWithOneErrorOnEachFailure) {
  struct Case {
    std::string name;
    std::optional<FakeResponse> status;
    std::string body;
    int status_code = 200;
    // `root` is the innermost error's text; `logged` is the single error line expected in the use
    // case's log. Empty means that check is skipped.
    std::string error;  // the whole text
    std::string root;   // what the stream's error object carries
    std::string logged;
  };
  // Druid's timestamp mask from the header, quoted in the error text.
  const std::string mask = "Cannot convert string to Time format by mask YYYY-MM-DDThh:mm:ss.sssZ!";
  // "no such day" fails because 2023 is not a leap year. In "not an object", the first row
  // converts and goes out before the array row fails.
  std::vector<Case> cases = {
      {"six fraction digits",
       {},
       R"([{"t":"2023-03-01T12:34:56.789123Z"}])",
       200,
       mask,
       mask,
       mask},
      {"no zone", {}, R"([{"t":"2023-03-01T12:34:56.789"}])", 200, mask, mask, mask},
      {"no such day", {}, R"([{"t":"2023-02-29T12:34:56.789Z"}])", 200, mask, mask, mask},
      {"not an object",
       {},
       R"([{"t":"2023-03-01T12:34:56.789Z"},[1,2]])",
       200,
       "Cannot convert data to map[string]interface type!",
       "Cannot convert data to map[string]interface type!",
       "Cannot convert data to map[string]interface type!"},
      {"rejected sql",
       {},
       R"({"error":"Plan validation failed"})",
       400,
       "plugin_service HTTPSender sendRq do failed: StatusCode: 400",
       "StatusCode: 400",
       "plugin_service HTTPSender sendRq do failed: StatusCode: 400"},
      {"not json",
       {},
       "[{",
       200,
       "plugin_service HTTPSender sendRq do failed: json: invalid JSON",
       "",
       ""},
      {"not a list",
       {},
       R"({"a":1})",
       200,
       "plugin_service HTTPSender sendRq do failed: json: cannot unmarshal object of type array",
       "json: cannot unmarshal object of type array",
       "plugin_service HTTPSender sendRq do failed: json: cannot unmarshal object of type array"},
      {"status refused", FakeResponse{.status = 401}, "[]", 200,
       "module_use_case useCase read Connect failed: connection_service connService Connect Open "
       "failed: "
       "plugin_service pluginService connect Status failed: Failed after 1 attempt(s).",
       "", ""},
  };
  const std::vector<types::ColumnInfo> columns = {{"t", "0", "TIMESTAMP", 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    druid->ClearRequests();
    druid->Route("GET", "/status",
                 c.status.value_or(FakeResponse{.status = 200, .body = R"({"version":"1"})"}));
    AnswerSql({.status = c.status_code, .body = c.body});
    // Limit 1 sends each good row before a failure as its own incomplete chunk.
    auto msgs = Load(columns, 1);
    ASSERT_FALSE(msgs.empty());
    const auto* err = std::get_if<tools::Error>(&msgs.back());
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Text(), StartsWith(c.error));
    if (!c.root.empty()) {
      EXPECT_EQ(err->Root().Text(), c.root);
    }
    EXPECT_EQ(err->As<tools::server_errors::ServiceError>(), nullptr);
    // Chunks before the failure went out whole; none after it.
    for (std::size_t i = 0; i + 1 < msgs.size(); ++i)
      EXPECT_FALSE(std::get<Chunk>(msgs[i]).Complete);
    auto lines = log->At(Level::kError);
    if (!c.logged.empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.logged);
    }
    // A failed status check must stop the load before any SQL post.
    if (c.status) {
      EXPECT_EQ(druid->RequestCount(), 1u);  // no SQL after a failed check
    }
  }
}

TEST(DruidTimestamp, OnlyDruidsUtcFormWithARealDateConverts) {
  // 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not 400. Hour 24 and
  // minute or second 60 are refused. The fraction must have exactly three digits, "T" and "Z" are
  // both required, and the year must be four digits with no sign. The fraction is always dropped
  // from the output.
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"2023-03-01T12:34:56.789Z", "2023-03-01 12:34:56"},
      {"2024-02-29T23:59:59.999Z", "2024-02-29 23:59:59"},
      {"2000-02-29T00:00:00.000Z", "2000-02-29 00:00:00"},
      {"0001-01-01T00:00:00.000Z", "0001-01-01 00:00:00"},
      {"1900-02-29T00:00:00.000Z", std::nullopt},
      {"2023-04-31T00:00:00.000Z", std::nullopt},
      {"2023-13-01T00:00:00.000Z", std::nullopt},
      {"2023-00-01T00:00:00.000Z", std::nullopt},
      {"2023-01-01T24:00:00.000Z", std::nullopt},
      {"2023-01-01T00:60:00.000Z", std::nullopt},
      {"2023-01-01T00:00:60.000Z", std::nullopt},
      {"2023-01-01T00:00:00.00Z", std::nullopt},
      {"2023-01-01T00:00:00Z", std::nullopt},
      {"2023-01-01 00:00:00.000Z", std::nullopt},
      {"2023-01-01T00:00:00.000+", std::nullopt},
      {"2023-1-01T00:00:00.0000Z", std::nullopt},
      {"+023-01-01T00:00:00.000Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(detail::ConvertTimestamp(in), want) << in;
}

TEST_F(DruidUseCase, AStalledQueryIsGivenUpWithinASecondOfTheCallerLeaving) {
  // The SQL answer is held back for an hour. Waiting for two requests puts the cancel inside the
  // SQL wait.
  AnswerSql({.status = 200, .body = "[]", .delay = 1h});
  auto [ctx, cancel] = tools::Context::Background().WithCancel();
  auto stream = uc->LoadData(ctx, Connect(), Query("select 1"), kNumberAndText, 2);
  ASSERT_TRUE(druid->WaitForRequests(2, 30s));
  cancel();
  EXPECT_TRUE(ReaderEnded(stream, kWithinASecond));
  // A load ended by cancellation logs no error.
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(DruidUseCase, AStalledStatusCheckIsGivenUpWithinASecondOfTheCallerLeaving) {
  // Here the status check itself stalls, so only one request is awaited before cancelling.
  druid->Route("GET", "/status", {.status = 200, .body = R"({"version":"1"})", .delay = 1h});
  auto [ctx, cancel] = tools::Context::Background().WithCancel();
  auto stream = uc->LoadData(ctx, Connect(), Query("select 1"), kNumberAndText, 2);
  ASSERT_TRUE(druid->WaitForRequests(1, 30s));
  cancel();
  EXPECT_TRUE(ReaderEnded(stream, kWithinASecond));
}

TEST_F(DruidUseCase, TheReaderStopsWhenTheCallerLeavesBetweenChunks) {
  AnswerSql({.status = 200, .body = Rows(5)});
  auto [ctx, cancel] = tools::Context::Background().WithCancel();
  // With 5 rows and limit 2, chunks remain after the first; cancelling must stop the reader
  // anyway.
  auto stream = uc->LoadData(ctx, Connect(), Query("select 1"), kNumberAndText, 2);
  auto first = stream->Receive(ctx);
  ASSERT_TRUE(first);
  ASSERT_FALSE(std::get<Chunk>(*first).Complete);
  cancel();
  EXPECT_TRUE(ReaderEnded(stream, kWithinASecond));
}

TEST_F(DruidUseCase, TheReaderStopsWhenTheWriterClosesTheStream) {
  AnswerSql({.status = 200, .body = Rows(5)});
  auto [ctx, cancel] = tools::Context::Background().WithCancel();
  tools::CancelOnExit stop(cancel);
  // The context stays live until the test ends, so only Close can stop the reader here.
  auto stream = uc->LoadData(ctx, Connect(), Query("select 1"), kNumberAndText, 2);
  ASSERT_TRUE(stream->Receive(ctx));
  stream->Close();
  EXPECT_TRUE(ReaderEnded(stream, kWithinASecond));
}

TEST_F(DruidUseCase, DruidOffersNoPagesAndNoConnectionString) {
  EXPECT_EQ(uc->GetDsn(Connect()), "");
  // GetRows fails without any request to the server.
  EXPECT_FALSE(
      uc->GetRows(tools::Context::Background(), Connect(), Query("select 1"), 10, 0, "", 0));
  EXPECT_EQ(druid->RequestCount(), 0u);
}

TEST_F(DruidUseCase, ANumberWithoutJsonFormEndsTheStreamWithOneErrorNamingColumnAndValue) {
  struct Case {
    std::string value;  // as Druid writes it in the third row
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1e400", R"(json: unsupported value: 1e400 in column "n")"},
      {"-1E+400", R"(json: unsupported value: -1E+400 in column "n")"},
      {"1.7976931348623159e308",
       R"(json: unsupported value: 1.7976931348623159e308 in column "n")"},
      {R"({"k":[1,2e308]})", R"(json: unsupported value: 2e308 in column "n")"},
  };
  const std::vector<types::ColumnInfo> columns = {{"n", "0", "DOUBLE", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    log->Clear();
    // A value out of range under a key that names no requested column is left out.
    AnswerSql({.status = 200,
               .body = R"([{"n":1,"other":1e999},{"n":2},{"n":)" + c.value + R"(},{"n":4}])"});
    auto msgs = Load(columns, 1);
    ASSERT_EQ(msgs.size(), 3u);
    for (int i = 0; i < 2; ++i) {
      const auto* chunk = std::get_if<Chunk>(&msgs[i]);
      ASSERT_NE(chunk, nullptr);
      EXPECT_FALSE(chunk->Complete);
      EXPECT_EQ(chunk->Json,
                fmt::format(R"({{"data":[{{"0":{}}}],"progress":0,"total":0,"complete":false,)"
                            R"("error":""}})",
                            i + 1));
    }
    const auto* err = std::get_if<tools::Error>(&msgs[2]);
    ASSERT_NE(err, nullptr);
    // The whole text equals the root text, so this error is not wrapped by other layers.
    EXPECT_EQ(err->Text(), c.error);
    EXPECT_EQ(err->Root().Text(), c.error);
  }
}

TEST_F(DruidUseCase, MembersOfOneRowFiledUnderOnePathKeepTheLastValue) {
  // The row repeats key "a"; the later 2.50 is kept and written as 2.5. The output lists path "0"
  // before "1" although "a" comes first in the column list.
  AnswerSql({.status = 200, .body = R"([{"a":1,"b":"x","a":2.50}])"});
  auto msgs = Load({{"a", "1", "DOUBLE", 1}, {"b", "0", "VARCHAR", 0}}, 0);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<Chunk>(msgs[0]).Json,
            R"({"data":[{"0":"x","1":2.5}],"progress":0,"total":0,"complete":true,"error":""})");
}

// Integers keep every digit while they fit 64 bits; beyond, they are doubles,
// written as the shortest text of the double, never as another integer that
// an exact reader would take for a different value.
TEST_F(DruidUseCase, NumbersBeyondSixtyFourBitsComeOutAsTheirShortestDouble) {
  // a is one below the 64-bit minimum and d is one above the unsigned maximum, so both become
  // doubles. b and c sit at those limits and keep every digit. e and f name the same double, and g
  // is written in full digits.
  AnswerSql({.status = 200,
             .body = R"([{"a":-9223372036854775809,"b":-9223372036854775808,)"
                     R"("c":18446744073709551615,"d":18446744073709551616,)"
                     R"("e":885747339590000050176,"f":8.8574733959e+20,"g":1.2345679e+20}])"});
  auto msgs = Load({{"a", "a", "BIGINT", 1},
                    {"b", "b", "BIGINT", 1},
                    {"c", "c", "BIGINT", 1},
                    {"d", "d", "BIGINT", 1},
                    {"e", "e", "DOUBLE", 1},
                    {"f", "f", "DOUBLE", 1},
                    {"g", "g", "FLOAT", 1}},
                   0);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<Chunk>(msgs[0]).Json,
            R"({"data":[{"a":-9223372036854776000,"b":-9223372036854775808,)"
            R"("c":18446744073709551615,"d":18446744073709552000,"e":885747339590000000000,)"
            R"("f":885747339590000000000,"g":123456790000000000000}],)"
            R"("progress":0,"total":0,"complete":true,"error":""})");
}

// Doubles as Druid sends them come out of load-data bit for bit: the chunk
// carries the shortest text of each value, which reads back to the same bits.
TEST_F(DruidUseCase, RandomDoublesPassLoadDataBitForBit) {
  // A fixed seed keeps the 3000 values the same on every run.
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  std::vector<double> values;
  std::string body = "[";
  for (int i = 0; i < 3000; ++i) {
    double d;
    switch (i % 3) {
      case 0:
        d = wide(rng);
        break;  // everyday magnitudes with 16-17 digits
      case 1:
        d = std::bit_cast<double>(rng());
        break;  // anywhere, subnormals included
      default:
        // A 53-bit integer scaled by a power of two from -1127 to 970, so the magnitudes reach
        // every binary exponent.
        d = std::ldexp(static_cast<double>(rng() >> 11),
                       static_cast<int>(rng() % 2098) - 1074 - 53);
    }
    // bit_cast can give NaN or infinity, which JSON cannot carry; these become 0.5.
    if (!std::isfinite(d)) d = 0.5;
    values.push_back(d);
    // Druid writes 17 significant digits or fewer; both forms of exponent.
    std::string text = i % 2 == 0 ? fmt::format("{:.17g}", d) : fmt::format("{:.16E}", d);
    if (i > 0) body += ',';
    body += R"({"d":)" + text + "}";
  }
  body += "]";
  AnswerSql({.status = 200, .body = body});
  // 3000 rows at limit 1000 give three full chunks and a final empty complete one.
  auto msgs = Load({{"d", "0", "DOUBLE", 1}}, 1000);
  ASSERT_EQ(msgs.size(), 4u);
  std::string want;
  std::size_t changed = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& chunk = std::get<Chunk>(msgs[k]);
    want = R"({"data":[)";
    for (std::size_t i = k * 1000; i < (k + 1) * 1000; ++i) {
      if (i > k * 1000) want += ',';
      std::string text;
      // The expected text for each value is its shortest double text from the same writer.
      ASSERT_TRUE(tools::json::AppendDouble(text, values[i]));
      // The shortest text reads back to the same bits (glibc's own reading).
      const double back = std::strtod(text.c_str(), nullptr);
      // Counts values whose shortest text reads back with different bits; the test requires none.
      if (std::bit_cast<std::uint64_t>(back) != std::bit_cast<std::uint64_t>(values[i])) ++changed;
      want += R"({"0":)" + text + "}";
    }
    want += R"(],"progress":0,"total":0,"complete":false,"error":""})";
    EXPECT_EQ(chunk.Json, want);
  }
  EXPECT_EQ(changed, 0u);
  // The rows divide exactly, so the stream ends with an empty complete chunk.
  EXPECT_EQ(std::get<Chunk>(msgs[3]).Json,
            R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})");
}

}  // namespace
}  // namespace druid_extractor::plugin_use_case
