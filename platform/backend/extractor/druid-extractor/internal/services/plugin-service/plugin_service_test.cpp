/*
 * Drives the Druid back end against a fake HTTP server and checks what that server received, the
 * error texts returned, and what was logged or printed. The fixture gives each test a fresh
 * server, which answers GET /status with kStatus, and a fresh service. That service's logger
 * records lines and its print function collects console lines under a mutex. The Connect tests
 * cover retries, answer bounds, the connect timeout, cancellation and address refusal. The SQL
 * tests first connect through Conn, then go through the process-wide HTTPSender. The last group
 * calls the service's and detail's pure helpers without the network.
 */
#include "platform/backend/extractor/druid-extractor/internal/services/plugin-service/plugin_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tools/testing/fake-http/fake_http.hpp"
#include "tools/testing/fake-http/held_ports.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace druid_extractor::plugin_service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::testing::FakeHttpServer;
using tools::testing::FakeResponse;
using tools::testing::RecordingLogger;

// Carries members beside "version"; StatusAnswer binds "version" alone, so the others must be
// skipped for a check to pass.
constexpr std::string_view kStatus = R"({"version":"27.0.0","modules":[],"memory":{}})";

// Connect reads these four fields by key. Empty login and password are the default, and they leave
// the status call without an Authorization header.
Fields ConnectFields(const std::string& host, const std::string& port,
                     const std::string& login = "", const std::string& password = "") {
  return {{"host", host, std::nullopt},
          {"port", port, std::nullopt},
          {"login", login, std::nullopt},
          {"password", password, std::nullopt}};
}

class DruidBackEnd : public ::testing::Test {
 protected:
  // Each test starts its own server and service, so routes, queued answers and recorded requests
  // never carry over between tests.
  void SetUp() override {
    druid = FakeHttpServer::Start();
    druid->Route("GET", "/status", {.status = 200, .body = std::string(kStatus)});
    svc = Make({});
  }

  // NewPluginService applies options in order, so the logger and print appended here win over any
  // the caller passes in extra; tests pass only a timeout.
  std::unique_ptr<Interface> Make(std::vector<Option> extra) {
    extra.push_back(WithLogger(logger));
    // Print is called from the service's check task, not from the test thread, so the collected
    // lines are guarded by mu.
    extra.push_back(WithPrint([this](std::string_view line) {
      std::lock_guard lock(mu);
      printed.emplace_back(line);
    }));
    return NewPluginService(std::move(extra));
  }

  // Returns a copy taken under the lock, so comparing it cannot race a check that prints later.
  std::vector<std::string> Printed() {
    std::lock_guard lock(mu);
    return printed;
  }

  std::string Port() const { return std::to_string(druid->Port()); }

  std::unique_ptr<FakeHttpServer> druid;
  // Shared, because the service holds the logger through a shared_ptr of its own.
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::mutex mu;
  std::vector<std::string> printed;
  std::unique_ptr<Interface> svc;
};

// ---- Connect ------------------------------------------------------------------------

TEST_F(DruidBackEnd, ConnectChecksStatusAndReturnsTheSqlEndpoint) {
  for (const std::string host :
       {"127.0.0.1", "127.0.0.1/", "http://127.0.0.1", "http://127.0.0.1/"}) {
    SCOPED_TRACE(host);
    // Cleared each round, so a count of one proves that each Connect made exactly one status call.
    druid->ClearRequests();
    auto cd =
        svc->Connect(tools::Context::Background(), ConnectFields(host, Port(), "admin", "secret"));
    ASSERT_TRUE(cd) << cd.error();
    EXPECT_EQ(cd->Host, "http://127.0.0.1");
    EXPECT_EQ(cd->Port, Port());
    // The server address built from host and port, with kSqlPath set as its path.
    EXPECT_EQ(cd->URL, "http://127.0.0.1:" + Port() + "/druid/v2/sql");
    EXPECT_EQ(cd->Path, "druid/v2/sql");
    EXPECT_EQ(cd->Login, "admin");
    EXPECT_EQ(cd->Password, "secret");
    auto reqs = druid->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/status");
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
    // Both login and password are set here, so ServerStatus adds the header built by
    // BasicAuthorization.
    EXPECT_EQ(reqs[0].Header("Authorization"), "Basic YWRtaW46c2VjcmV0");
    EXPECT_EQ(reqs[0].body, "");
  }
  // Each of the four successful checks prints one line, and the version comes from kStatus.
  EXPECT_EQ(Printed(), std::vector<std::string>(4, "druid version: 27.0.0"));
}

TEST_F(DruidBackEnd, StatusCallCarriesBasicAuthenticationOnlyWhenLoginAndPasswordAreBothSet) {
  struct Case {
    std::string login, password;
    bool sent;
  };
  // ServerStatus sends the header only when both values are non-empty, so only the last case
  // expects one.
  for (const auto& c : std::vector<Case>{
           {"", "", false}, {"admin", "", false}, {"", "pw", false}, {"a", "b", true}}) {
    druid->ClearRequests();
    ASSERT_TRUE(svc->Connect(tools::Context::Background(),
                             ConnectFields("127.0.0.1", Port(), c.login, c.password)));
    auto reqs = druid->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization").has_value(), c.sent) << c.login << ":" << c.password;
  }
}

// The expected count of three is 503, which is retried as a 5xx, then the dropped answer, which is
// retried as no answer, then the routed 200, which ends the loop.
TEST_F(DruidBackEnd, ConnectRetriesPassingFailuresOfTheStatusCall) {
  druid->Enqueue("GET", "/status", {.status = 503, .body = "starting"});
  druid->Enqueue("GET", "/status", {.drop = true});
  auto cd = svc->Connect(tools::Context::Background(), ConnectFields("127.0.0.1", Port()));
  ASSERT_TRUE(cd) << cd.error();
  EXPECT_EQ(druid->RequestCount(), 3u);
  // Failures that are retried and then pass are never logged; connect logs only when ServerStatus
  // gives up.
  EXPECT_TRUE(logger->Lines().empty());
}

TEST_F(DruidBackEnd, ConnectFailuresAreWrappedLoggedAndNeverServiceErrors) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string text;
  };
  // Quoted, because ServerStatus formats the URL with {:?}.
  const std::string url = "\"http://127.0.0.1:" + Port() + "/status\"";
  std::vector<Case> cases = {
      {"unauthorized",
       {.status = 401, .body = "no"},
       "connection_service connService Connect Open failed: plugin_service pluginService connect "
       "Status failed: "
       "Failed after 1 attempt(s). Last error: GET " +
           url + ": unexpected status 401 Unauthorized"},
      {"not json",
       {.status = 200, .body = "<html>"},
       "connection_service connService Connect Open failed: plugin_service pluginService connect "
       "Status failed: "
       "Failed after 1 attempt(s). Last error: json: invalid JSON"},
  };
  // A 401 is neither 5xx nor 429, and a 200 that is not JSON fails Unmarshal. Neither is retried,
  // so both end after one attempt.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger->Clear();
    druid->Route("GET", "/status", c.answer);
    auto cd = svc->Connect(tools::Context::Background(), ConnectFields("127.0.0.1", Port()));
    ASSERT_FALSE(cd);
    EXPECT_THAT(cd.error().Text(), StartsWith(c.text));
    // Connect logs the bare ServerStatus error before wrapping it, so the logged line starts
    // without the two wrapper texts.
    auto lines = logger->At(tools::logging::Level::kError);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Failed after 1 attempt(s)."));
  }
  // A failed check never reaches print, because the version line is printed only after
  // ServerStatus succeeds.
  EXPECT_TRUE(Printed().empty());
}

// The server is whoever the caller names: its version is printed on the
// console, where the log lines go, as one line that it cannot end or forge
// another after, and at a length a console line has.
TEST_F(DruidBackEnd, TheVersionLineIsOneEscapedLineOfBoundedLength) {
  struct Case {
    std::string name;
    std::string version_json;  // the "version" member as the server writes it
    std::string line;
  };
  // The same length as kMaxVersionShown, so "at the bound" is shown whole and one byte more
  // triggers the cut.
  const std::string a256(256, 'a');
  // For the cut case, byte 256 falls inside é's two-byte UTF-8 form. VersionLine steps back over
  // that continuation byte, cuts at 255 and appends the mark. The megabytes case stays under the
  // look-up limit, so it is accepted and shortened to 256 bytes.
  const std::vector<Case> cases = {
      {"plain", R"j("29.0.1 (build 5)")j", "druid version: 29.0.1 (build 5)"},
      {"a forged log line and terminal escapes",
       R"("29.0\ntime=\"2026-01-01T00:00:00Z\" level=error msg=\"FORGED\"\r\n\u001b[2J\u2028")",
       R"(druid version: 29.0\ntime=\"2026-01-01T00:00:00Z\" level=error msg=\"FORGED\"\r\n\x1b[2J\u2028)"},
      {"at the bound", "\"" + a256 + "\"", "druid version: " + a256},
      {"past the bound", "\"" + a256 + "b\"", "druid version: " + a256 + "...(truncated)"},
      {"cut before a whole character", "\"" + std::string(255, 'a') + "\u00e9x\"",
       "druid version: " + std::string(255, 'a') + "...(truncated)"},
      {"megabytes", "\"" + std::string(900 * 1024, 'm') + "\"",
       "druid version: " + std::string(256, 'm') + "...(truncated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      printed.clear();
    }
    // Route replaces the status answer for each case, and the version JSON is pasted in unchanged,
    // escapes included.
    druid->Route("GET", "/status",
                 {.status = 200, .body = R"({"version":)" + c.version_json + "}"});
    auto cd = svc->Connect(tools::Context::Background(), ConnectFields("127.0.0.1", Port()));
    ASSERT_TRUE(cd) << cd.error();
    EXPECT_EQ(Printed(), std::vector<std::string>{c.line});
  }
}

// The status answer is read for its version alone: one past the bound of a
// look-up fails the check at once, is not asked for again, and prints nothing.
TEST_F(DruidBackEnd, AStatusAnswerPastItsBoundFailsTheCheck) {
  // The version alone reaches the limit, so the JSON around it pushes the body past the limit.
  const std::string version(tools::remote::kLookupAnswerLimit, 'v');
  druid->Route("GET", "/status", {.status = 200, .body = R"({"version":")" + version + "\"}"});
  auto cd = svc->Connect(tools::Context::Background(), ConnectFields("127.0.0.1", Port()));
  ASSERT_FALSE(cd);
  EXPECT_EQ(
      cd.error().Text(),
      "connection_service connService Connect Open failed: plugin_service pluginService "
      "connect Status failed: Failed after 1 attempt(s). Last error: Get \"http://127.0.0.1:" +
          Port() + "/status\": answer body larger than its limit of 1048576 bytes");
  // AnswerTooLarge is the one failure with no answer that ServerStatus does not retry.
  EXPECT_EQ(druid->RequestCount(), 1u);
  EXPECT_TRUE(Printed().empty());
}

// Every attempt finds nothing listening and is retried. The loop gives up when attempt exceeds
// kMaxRetries, that is at attempt 6. The pauses after attempts one to five add up to 3.1 seconds,
// within the default 20-second bound.
TEST_F(DruidBackEnd, UnreachableServerFailsAfterFiveRetries) {
  // Held, not a stopped server's: another test could take that port.
  tools::testing::HeldPorts closed;
  // Take hands out a port that stays held by closed for the test, so the number cannot be reused
  // meanwhile.
  const std::string port = std::to_string(closed.Take());
  auto start = std::chrono::steady_clock::now();
  auto cd = svc->Connect(tools::Context::Background(), ConnectFields("127.0.0.1", port));
  ASSERT_FALSE(cd);
  EXPECT_THAT(
      cd.error().Text(),
      StartsWith("connection_service connService Connect Open failed: plugin_service pluginService "
                 "connect "
                 "Status failed: Failed after 6 attempt(s). Last error: Get \"http://127.0.0.1:" +
                 port + "/status\": "));
  // 0.1 + 0.2 + 0.4 + 0.8 + 1.6 seconds of pauses between the attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}

// Each pair trips one refusal in ServerAddress: a path or query, userinfo, a port inside the host,
// a port that is not all digits, a fragment, or text that does not parse as an absolute URI.
// "httpfoo" begins with "http", so NormalizeHost leaves it unprefixed.
TEST_F(DruidBackEnd, AddressesThatAreNotPlainServerAddressesAreRefusedBeforeAnyCall) {
  for (const auto& [host, port] :
       std::vector<std::pair<std::string, std::string>>{{"http://127.0.0.1/status?x=", Port()},
                                                        {"127.0.0.1/other", Port()},
                                                        {"http://user:pw@127.0.0.1", Port()},
                                                        {"http://127.0.0.1:1", Port()},
                                                        {"127.0.0.1", Port() + "/x"},
                                                        {"127.0.0.1", Port() + "?a=b"},
                                                        {"127.0.0.1#frag", Port()},
                                                        {"exa mple", Port()},
                                                        {"httpfoo", Port()}}) {
    SCOPED_TRACE(host + " " + port);
    logger->Clear();
    auto cd = svc->Connect(tools::Context::Background(), ConnectFields(host, port));
    ASSERT_FALSE(cd);
    EXPECT_THAT(cd.error().Text(),
                StartsWith("connection_service connService Connect Open failed: plugin_service "
                           "pluginService connect NewClient failed: "));
    // The refusal texts of ServerAddress name no part of the address, so a password given as
    // userinfo never ends up in the error.
    EXPECT_THAT(cd.error().Text(), ::testing::Not(HasSubstr("pw@")));
    // Each refusal is logged once, by connect, before it is wrapped as NewClient failed.
    EXPECT_EQ(logger->At(tools::logging::Level::kError).size(), 1u);
  }
  // All refusals happen before ServerStatus, so the server sees nothing.
  EXPECT_EQ(druid->RequestCount(), 0u);
}

TEST(DruidAddress, IsBuiltFromItsParts) {
  EXPECT_EQ(detail::NormalizeHost("h"), "http://h");
  EXPECT_EQ(detail::NormalizeHost("https://h/"), "https://h");
  EXPECT_EQ(detail::NormalizeHost("http://h//"), "http://h/");
  EXPECT_EQ(detail::ServerAddress(detail::NormalizeHost("https://druid.example/"), "8282").value(),
            "https://druid.example:8282");
  EXPECT_EQ(detail::ServerAddress("http://[::1]", "8082").value(), "http://[::1]:8082");
  EXPECT_EQ(detail::ServerAddress("HTTP://H", "1").value(), "http://H:1");
  EXPECT_FALSE(detail::ServerAddress("ftp://h", "21"));
  EXPECT_FALSE(detail::ServerAddress("http://h", "-1"));
}

// The server stalls, so the bounded wait ends at 300 ms with the slot still empty. The caller's
// context has no error, so Connect returns its fixed timeout text.
TEST_F(DruidBackEnd, ConnectAnswersAfterItsBoundWhileTheServerStalls) {
  auto quick = Make({WithConnectTimeout(300ms)});
  druid->Route("GET", "/status", {.status = 200, .body = std::string(kStatus), .delay = 1h});
  auto start = std::chrono::steady_clock::now();
  auto cd = quick->Connect(tools::Context::Background(), ConnectFields("127.0.0.1", Port()));
  ASSERT_FALSE(cd);
  EXPECT_EQ(cd.error().Text(), "bad credentials or connect timeout");
  // The bound, with room for a busy machine; the server would stall an hour.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Connect waits only for its own bound, not for the check task, which is still stuck on the
  // stalled call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The bounded context derives from ctx, so cancelling ctx ends the wait, and ctx.Err() makes the
// error the context's own text.
TEST_F(DruidBackEnd, ConnectReturnsAtOnceWhenTheCallerLeaves) {
  druid->Route("GET", "/status", {.status = 200, .body = std::string(kStatus), .delay = 1h});
  auto [ctx, cancel] = tools::Context::Background().WithCancel();
  std::atomic<Clock::time_point> cancelled_at{Clock::time_point::max()};
  std::thread canceller([&, c = cancel] {
    // Cancels only once the status call has reached the server, so the cancel lands while Connect
    // is waiting.
    druid->WaitForRequests(1, 30s);
    cancelled_at = Clock::now();
    c();
  });
  auto cd = svc->Connect(ctx, ConnectFields("127.0.0.1", Port()));
  const auto ended = Clock::now();
  canceller.join();
  ASSERT_FALSE(cd);
  EXPECT_EQ(cd.error().Text(), "context canceled");
  // At once after the caller left, with room for a busy machine.
  EXPECT_LT(ended - cancelled_at.load(), 10s);
}

// ---- SQL requests ---------------------------------------------------------------------

class DruidSql : public DruidBackEnd {
 protected:
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
  // function that returns a value. Clearing the requests afterwards keeps the status call out of
  // the counts.
  ConnectionData Conn(std::string login = "", std::string password = "") {
    auto cd = svc->Connect(tools::Context::Background(),
                           ConnectFields("127.0.0.1", Port(), login, password));
    EXPECT_TRUE(cd);
    druid->ClearRequests();
    return *cd;
  }
  // Given in lower case, so the canonical names the server records show that the sender rewrites
  // header keys.
  const Headers kJsonHeaders = {{"accept", "application/json"},
                                {"content-type", "application/json"}};
};

TEST_F(DruidSql, HTTPPostSendsExactlyTheBodyHeadersAndAuthentication) {
  druid->Route("POST", "/druid/v2/sql",
               {.status = 200, .body = R"([{"t":{"type":"LONG","sqlType":"TIMESTAMP"}}])"});
  struct Case {
    std::string login, password, authorization;
  };
  // Unlike the status call, HTTPPost sends basic authentication even with an empty login and
  // password. The plain text is then ":" alone, a single leftover byte, which BasicAuthorization
  // pads with "==".
  for (const auto& c :
       std::vector<Case>{{"", "", "Basic Og=="},
                         {"admin", "", "Basic YWRtaW46"},
                         {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}}) {
    auto cd = Conn(c.login, c.password);
    auto body = svc->GetQueryBody("select 1", true);
    ASSERT_TRUE(body);
    ColumnsDataResponse out;
    auto st = GetHTTPSender().HTTPPost(tools::Context::Background(), *body, kJsonHeaders, out, cd);
    ASSERT_TRUE(st) << st.error();
    auto reqs = druid->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/druid/v2/sql");
    // header set to true turns on all three flags, and the keys come out in JsonFields order.
    EXPECT_EQ(
        reqs[0].body,
        R"({"query":"select 1","resultFormat":"object","header":true,"typesHeader":true,"sqlTypesHeader":true})");
    EXPECT_EQ(reqs[0].Header("Authorization"), c.authorization);
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    std::vector<std::string> names;
    for (const auto& h : reqs[0].headers) names.push_back(h.first);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"Accept", "Content-Type", "Authorization"}));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0]);
    // The header cell is bound by HeaderRow::DecodeJson, keyed by the column name "t".
    EXPECT_EQ(out[0]->Columns.at(0).second, (ColumnTypes{"LONG", "TIMESTAMP"}));
  }
}

TEST_F(DruidSql, HTTPPostFailures) {
  auto cd = Conn();
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string text;
  };
  std::vector<Case> cases = {
      {"rejected",
       {.status = 400, .body = R"({"error":"SQL parse failed"})"},
       "plugin_service HTTPSender sendRq do failed: StatusCode: 400"},
      {"server error",
       {.status = 500, .body = "boom"},
       "plugin_service HTTPSender sendRq do failed: StatusCode: 500"},
      {"other success",
       {.status = 202, .body = "[]"},
       "plugin_service HTTPSender sendRq do failed: StatusCode: 202"},
      {"not json",
       {.status = 200, .body = "[{"},
       "plugin_service HTTPSender sendRq do failed: json: invalid JSON"},
      {"no answer",
       {.drop = true},
       "plugin_service HTTPSender sendRq do failed: plugin_service HTTPSender do Do failed: Post "
       "\"" +
           cd.URL + "\": "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    druid->Route("POST", "/druid/v2/sql", c.answer);
    ResultRows rows;
    auto st = GetHTTPSender().HTTPPost(tools::Context::Background(), "{}", kJsonHeaders, rows, cd);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith(c.text));
    EXPECT_THAT(st.error().Text(), ::testing::Not(HasSubstr("parse failed")));
  }
  // A URL that does not parse fails while the request is being built, before any call, and under a
  // different wrapper.
  ConnectionData broken = cd;
  broken.URL = "not a url";
  ResultRows rows;
  auto st =
      GetHTTPSender().HTTPPost(tools::Context::Background(), "{}", kJsonHeaders, rows, broken);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              StartsWith("plugin_service HTTPSender sendRq createNewRequest failed: plugin_service "
                         "HTTPSender createNewRequest NewRequest failed: "));
}

// Every row of rows, read in order.
std::vector<std::string> RowsOf(ResultRows& rows) {
  // Collects rows until Next fails or returns the empty optional that follows the last row.
  std::vector<std::string> out;
  for (;;) {
    auto row = rows.Next();
    EXPECT_TRUE(row) << row.error();
    if (!row || !*row) return out;
    out.emplace_back(**row);
  }
}

TEST_F(DruidSql, RowsAreDecodedAsDruidWroteThem) {
  auto cd = Conn();
  // The integer is 2^53 + 1, which a double cannot hold exactly. Rows are kept as text, so it and
  // "1.0" come back unchanged.
  druid->Route(
      "POST", "/druid/v2/sql",
      {.status = 200,
       .body =
           R"([{"a":9007199254740993,"b":1.0,"c":null,"d":"x","e":[1,{"f":true}],"g":-2.5e-3},7])"});
  ResultRows rows;
  ASSERT_TRUE(GetHTTPSender().HTTPPost(tools::Context::Background(), "{}", kJsonHeaders, rows, cd));
  ASSERT_EQ(rows.size(), 2u);
  // Each row is kept as the text Druid wrote; the reader files it from there.
  EXPECT_THAT(
      RowsOf(rows),
      ::testing::ElementsAre(
          R"({"a":9007199254740993,"b":1.0,"c":null,"d":"x","e":[1,{"f":true}],"g":-2.5e-3})",
          "7"));
  // Next does not restart, so a second pass over the same rows finds none.
  EXPECT_THAT(RowsOf(rows), ::testing::IsEmpty());  // each row is read once

  // Blanks around the list and its elements belong to no row's value.
  druid->Route("POST", "/druid/v2/sql",
               {.status = 200, .body = " [ {\"a\":1} ,\n\"s\" , [] ]\r\n"});
  ASSERT_TRUE(GetHTTPSender().HTTPPost(tools::Context::Background(), "{}", kJsonHeaders, rows, cd));
  ASSERT_EQ(rows.size(), 3u);
  // A row's text may keep blanks around it, so the rows are compared after parsing.
  const auto blanks = RowsOf(rows);
  ASSERT_EQ(blanks.size(), 3u);
  EXPECT_EQ(boost::json::parse(blanks[0]), boost::json::parse(R"({"a":1})"));
  EXPECT_EQ(boost::json::parse(blanks[1]), boost::json::value("s"));
  EXPECT_EQ(boost::json::parse(blanks[2]), boost::json::array());

  // Separators and brackets inside texts end no row.
  druid->Route("POST", "/druid/v2/sql",
               {.status = 200, .body = R"([{"s":"a,]}\"\\","t":["]",{}]},"x],\"",[[],{}]])"});
  ASSERT_TRUE(GetHTTPSender().HTTPPost(tools::Context::Background(), "{}", kJsonHeaders, rows, cd));
  EXPECT_THAT(RowsOf(rows),
              ::testing::ElementsAre(R"({"s":"a,]}\"\\","t":["]",{}]})", R"("x],\"")", "[[],{}]"));

  for (std::string body : {"[]", " [ ] "}) {
    druid->Route("POST", "/druid/v2/sql", {.status = 200, .body = body});
    ASSERT_TRUE(
        GetHTTPSender().HTTPPost(tools::Context::Background(), "{}", kJsonHeaders, rows, cd));
    EXPECT_TRUE(rows.empty());
  }

  // An answer that is not one valid JSON text holds no rows, wherever it breaks.
  for (std::string body :
       {std::string("[1,]"), std::string("[1 2]"), std::string("[1] 2"), std::string("["),
        std::string("[{}"), std::string("[1,"), std::string("[{\"a\":1e}]"),
        std::string("[\"\\x\"]"), "[" + std::string(64, '[') + std::string(65, ']'),
        std::string("null x"), std::string("null null"), std::string("{} x"), std::string("[1] x"),
        std::string("[1]\0", 4)}) {
    SCOPED_TRACE(body);
    druid->Route("POST", "/druid/v2/sql", {.status = 200, .body = body});
    auto st = GetHTTPSender().HTTPPost(tools::Context::Background(), "{}", kJsonHeaders, rows, cd);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(),
                StartsWith("plugin_service HTTPSender sendRq do failed: json: invalid JSON: "));
    // A failed Decode also drops the rows of the previous answer held in the same ResultRows.
    EXPECT_TRUE(rows.empty());
  }
  // The deepest answer the decoder takes: 64 levels, the list among them.
  druid->Route("POST", "/druid/v2/sql",
               {.status = 200, .body = "[" + std::string(63, '[') + std::string(64, ']')});
  EXPECT_TRUE(GetHTTPSender().HTTPPost(tools::Context::Background(), "{}", kJsonHeaders, rows, cd));

  druid->Route("POST", "/druid/v2/sql", {.status = 200, .body = "null"});
  ASSERT_TRUE(GetHTTPSender().HTTPPost(tools::Context::Background(), "{}", kJsonHeaders, rows, cd));
  EXPECT_TRUE(rows.empty());

  // Valid JSON that is not a list is refused, and the error names the expected array type.
  druid->Route("POST", "/druid/v2/sql", {.status = 200, .body = R"({"a":1})"});
  auto st = GetHTTPSender().HTTPPost(tools::Context::Background(), "{}", kJsonHeaders, rows, cd);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "plugin_service HTTPSender sendRq do failed: json: cannot unmarshal object of type array");
}

// HTTPPost has no time limit of its own, so only cancelling ctx ends a stalled query.
TEST_F(DruidSql, AStalledQueryEndsWithItsCaller) {
  auto cd = Conn();
  druid->Route("POST", "/druid/v2/sql", {.status = 200, .body = "[]", .delay = 1h});
  auto [ctx, cancel] = tools::Context::Background().WithCancel();
  std::atomic<Clock::time_point> cancelled_at{Clock::time_point::max()};
  std::thread canceller([&, c = cancel] {
    druid->WaitForRequests(1, 30s);
    cancelled_at = Clock::now();
    c();
  });
  ResultRows rows;
  auto st = GetHTTPSender().HTTPPost(ctx, "{}", kJsonHeaders, rows, cd);
  const auto ended = Clock::now();
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("context canceled"));
  // At once after the caller left, with room for a busy machine.
  EXPECT_LT(ended - cancelled_at.load(), 10s);
}

// ---- query texts and columns ----------------------------------------------------------

TEST_F(DruidBackEnd, GetQueryBodyWritesTheKeysInOrderWithOneFlag) {
  EXPECT_EQ(
      svc->GetQueryBody("select \"a\" from t where x < 2 & y > 1", false).value(),
      R"({"query":"select \"a\" from t where x \u003c 2 \u0026 y \u003e 1","resultFormat":"object",)"
      R"("header":false,"typesHeader":false,"sqlTypesHeader":false})");
}

TEST_F(DruidBackEnd, GetSqlQueryTrimsBlanksAndFinalSemicolons) {
  struct Case {
    std::optional<std::string> sql;
    std::string want;
  };
  // The text is trimmed first and semicolons are stripped after, with no second trim. "select 1;
  // ;" therefore loses one semicolon and keeps the blank, and a wide space before ';' survives.
  for (const auto& c : std::vector<Case>{{"  select 1;; \n", "select 1"},
                                         {"select 1; ;", "select 1; "},
                                         {"select ';' from t", "select ';' from t"},
                                         {"\xC2\xA0select 1;\xE3\x80\x80", "select 1"},
                                         {"\xC2\xA0select 1\xE3\x80\x80;", "select 1\xE3\x80\x80"},
                                         {";;;", ""},
                                         {std::nullopt, ""}}) {
    // The unrelated "other" field shows the lookup is by key, and the trailing "sql" field shows
    // that the first match wins.
    Fields fields = {{"other", "select 2", std::nullopt}};
    if (c.sql) fields.push_back({"sql", *c.sql, std::nullopt});
    fields.push_back({"sql", "select 3", std::nullopt});
    EXPECT_EQ(svc->GetSqlQuery(fields), c.sql ? c.want : "select 3") << c.sql.value_or("<none>");
  }
  EXPECT_EQ(svc->GetSqlQuery({}), "");
}

TEST_F(DruidBackEnd, DetectBaseTypeMapsSqlTypeNamesExactly) {
  const std::vector<std::pair<std::vector<std::string>, ColumnType>> table = {
      {{"FLOAT8", "FLOAT4", "FLOAT", "DOUBLE", "DECIMAL", "REAL", "INTEGER", "LONG", "NUMERIC",
        "INT8", "INT4", "INT2", "BIGINT", "INT", "SMALLINT", "TINYINT", "BIGSERIAL", "SERIAL",
        "SMALLSERIAL"},
       1},
      {{"DATE", "TIMESTAMP", "TIMESTAMPTZ"}, 2},
      {{"BOOL", "BOOLEAN"}, 3},
      {{"VARCHAR", "OTHER", "COMPLEX<json>", "bigint", "Timestamp", "", " BIGINT"}, 0},
  };
  // TypeTable matches exactly, so names that differ only in case or carry a leading blank fall to
  // base type 0.
  for (const auto& [names, want] : table) {
    for (const auto& n : names) EXPECT_EQ(svc->DetectBaseType(n), want) << n;
  }
}

TEST_F(DruidBackEnd, FormColumnsFromTheHeaderRow) {
  ColumnsDataResponse data;
  ASSERT_TRUE(tools::json::Unmarshal(
      R"([{"__time":{"type":"LONG","sqlType":"TIMESTAMP"},"added":{"type":"LONG","sqlType":"BIGINT"},)"
      R"("channel":{"type":"STRING","sqlType":"VARCHAR"}},{"other":{"type":"LONG","sqlType":"BIGINT"}}])",
      data));
  // Only the first element, the header row, is read. Path is the column's position as text, taken
  // from out.size() before each push.
  auto cols = svc->FormColumns(data);
  ASSERT_TRUE(cols) << cols.error();
  EXPECT_EQ(*cols, (std::vector<ColumnInfo>{{"__time", "0", "TIMESTAMP", 2},
                                            {"added", "1", "BIGINT", 1},
                                            {"channel", "2", "VARCHAR", 0}}));

  ColumnsDataResponse none;
  ASSERT_TRUE(tools::json::Unmarshal("[]", none));
  auto empty = svc->FormColumns(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "Columns not found!");
  // null decodes as an empty list, so it fails like "[]".
  ASSERT_TRUE(tools::json::Unmarshal("null", none));
  EXPECT_FALSE(svc->FormColumns(none));

  ColumnsDataResponse null_row;
  // A null header row is not an error; it gives an empty column list.
  ASSERT_TRUE(tools::json::Unmarshal("[null]", null_row));
  auto nothing = svc->FormColumns(null_row);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  ColumnsDataResponse bad;
  // A header cell must be an object holding the type fields, so a number fails decoding.
  EXPECT_FALSE(tools::json::Unmarshal(R"([{"a":1}])", bad));
}

TEST_F(DruidBackEnd, GetColumnsMapFilesPathAndTypeByNameTheLaterWinning) {
  // operator[] overwrites, so the later "a" wins.
  auto m = svc->GetColumnsMap(
      {{"a", "0", "TIMESTAMP", 2}, {"b", "1", "BIGINT", 1}, {"a", "2", "VARCHAR", 0}});
  EXPECT_EQ(m,
            (std::map<std::string, ColumnData>{{"a", {"2", "VARCHAR"}}, {"b", {"1", "BIGINT"}}}));
}

TEST(DruidHeaders, CanonicalKeysAndBasicAuthorization) {
  // The first letter and each letter after '-' are upper-cased and the rest lower-cased; a space
  // is not a token character, so "bad key" stays as given.
  EXPECT_EQ(detail::CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(detail::CanonicalHeaderKey("ACCEPT"), "Accept");
  EXPECT_EQ(detail::CanonicalHeaderKey("x-druid-AUTHor"), "X-Druid-Author");
  EXPECT_EQ(detail::CanonicalHeaderKey("bad key"), "bad key");
  EXPECT_EQ(detail::BasicAuthorization("", ""), "Basic Og==");
  // "ab:c" is four bytes, one full group plus one leftover byte, hence "==". "Aladdin:open sesame"
  // is 19 bytes, six groups plus one, and it ends the same way.
  EXPECT_EQ(detail::BasicAuthorization("ab", "c"), "Basic YWI6Yw==");
  EXPECT_EQ(detail::BasicAuthorization("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace druid_extractor::plugin_service
