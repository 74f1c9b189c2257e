/*
 * Tests the discovery client against one fake HTTP server, with a recording logger so the tests
 * can check exact log lines by level. Each operation is checked for its method, target, headers
 * and body. Outcomes are checked by status, including statuses other than 200. Other cases cover
 * JSON encoding of the registration and role model, service names confined to one path segment,
 * merging and encoding of list query keys, and the look-up answer limit. Unreachable and
 * unparsable addresses are covered too. DeadAddress gives addresses held open with nothing
 * listening, so connection failures happen without touching real services.
 */
#include "tools/remote/discovery-client/discovery_client.hpp"

#include <gtest/gtest.h>

#include "tools/testing/fake-http/fake_http.hpp"
#include "tools/testing/fake-http/held_ports.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace tools::discovery_client {
namespace {

using logging::Level;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordingLogger;

class DiscoveryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = FakeHttpServer::Start();
    // The version ends in a newline so the body shows JSON escaping; FrontURL is empty to show an
    // empty field is still written.
    config = Config{.FrontURL = "",
                    .BackURL = "http://127.0.0.1:6056",
                    .Name = "questdb-extractor",
                    .DisplayName = "Questdb-extractor",
                    .Type = "plugin_sql",
                    .DiscoveryAddress = srv->BaseUrl(),
                    .Version = "1.0.0\n"};
    cli = NewClient(http, config, {ClientWithLogger(log)});
  }
  // A copy of the fixture's configuration with only the discovery address changed, and the same
  // recording logger.
  std::shared_ptr<Interface> WithAddress(std::string address) {
    Config c = config;
    c.DiscoveryAddress = std::move(address);
    return NewClient(http, c, {ClientWithLogger(log)});
  }
  // An address on which nothing listens, held for the whole test.
  std::string DeadAddress() { return closed.TakeUrl(); }

  // Held as a member, so the ports stay reserved until the test ends.
  tools::testing::HeldPorts closed;

  std::shared_ptr<remote::HTTPClientService> http = remote::NewHTTPClientService();
  std::unique_ptr<FakeHttpServer> srv;
  Config config;
  RecordingLogger log;
  std::shared_ptr<Interface> cli;
};

TEST_F(DiscoveryClientTest, RegisterSendsTheRegistrationToTheOperationPathOfTheAddress) {
  srv->Route("POST", "/api/v1/discovery",
             {.status = 200, .body = R"({"uuid":18446744073709551615})"});
  // The largest 64-bit identifier round-trips. The "/prefix/" path is replaced while "?x=1" is
  // kept.
  auto [ok, id] =
      cli->Register(Context::Background(), srv->BaseUrl() + "/prefix/?x=1", RoleModel{});
  EXPECT_TRUE(ok);
  EXPECT_EQ(id, 18446744073709551615ull);
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/discovery?x=1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Unset optional role model fields are written as null, not omitted.
  EXPECT_EQ(
      reqs[0].body,
      R"({"front_url":"","back_url":"http://127.0.0.1:6056","version":"1.0.0\n","name":"questdb-extractor",)"
      R"("display_name":"Questdb-extractor","type":"plugin_sql","role_model":{"name":null,"groups":null,)"
      R"("default_administrator_codes":null,"default_analytic_codes":null,"default_user_codes":null,)"
      R"("module_access":false}})");
  // The debug line shows the operation URL after its path was replaced.
  EXPECT_EQ(log.At(Level::kDebug),
            std::vector<std::string>{"tools: Trying to register in service discovery with url: " +
                                     srv->BaseUrl() + "/api/v1/discovery?x=1"});
}

TEST_F(DiscoveryClientTest, RegisterWritesAFullRoleModel) {
  srv->Route("POST", "/api/v1/discovery", {.status = 200, .body = R"({"uuid":1})"});
  // Covers each case of an optional field: nullopt becomes null, an empty vector becomes [], and a
  // label becomes {"region","value"}.
  RoleModel rm{
      .Name = std::vector<types::LabelLanguage>{{"en", "Q"}},
      .Groups =
          std::vector<RoleModelGroup>{{.Name = std::nullopt,
                                       .Rights = std::vector<RoleModelRight>{{std::nullopt, 3}},
                                       .FullAccessRightCode = 9}},
      .DefaultAdministratorCodes = std::vector<std::int64_t>{1, 2},
      .DefaultAnalyticCodes = std::vector<std::int64_t>{},
      .DefaultUserCodes = std::nullopt,
      .ModuleAccess = true};
  ASSERT_TRUE(cli->Register(Context::Background(), srv->BaseUrl(), rm).first);
  EXPECT_NE(
      srv->Requests().at(0).body.find(
          R"("role_model":{"name":[{"region":"en","value":"Q"}],"groups":[{"name":null,"rights":[{"name":null,"code":3}],)"
          R"("full_access_right_code":9}],"default_administrator_codes":[1,2],"default_analytic_codes":[],)"
          R"("default_user_codes":null,"module_access":true}})"),
      std::string::npos)
      << srv->Requests().at(0).body;
}

TEST_F(DiscoveryClientTest, RegisterOutcomeByStatus) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::uint64_t id;
    bool logs_error;
  };
  // A 201 with a uuid gives false with id 7. A 204 with no body gives {false, 0} without an error.
  // A 403 or 500 gives id 0 without an error. A 200 with an empty or HTML body fails to decode and
  // logs one error.
  for (const Case& c :
       {Case{200, R"({"uuid":7})", true, 7, false}, Case{201, R"({"uuid":7})", false, 7, false},
        Case{204, "", false, 0, false}, Case{403, R"({"uuid":7})", false, 0, false},
        Case{500, R"({"uuid":7})", false, 0, false}, Case{200, "", false, 0, true},
        Case{200, "<html>", false, 0, true}}) {
    // Cleared per case, so the request count and error lines belong to this case alone.
    srv->ClearRequests();
    log.Clear();
    srv->Enqueue("POST", "/api/v1/discovery", {.status = c.status, .body = c.body});
    auto [ok, id] = cli->Register(Context::Background(), srv->BaseUrl(), RoleModel{});
    EXPECT_EQ(ok, c.ok) << c.status << " " << c.body;
    EXPECT_EQ(id, c.id) << c.status << " " << c.body;
    EXPECT_EQ(srv->RequestCount(), 1u);
    auto errors = log.At(Level::kError);
    if (c.logs_error) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("tools discovery_client client Register Post failed: "))
          << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << c.status;
    }
  }
}

TEST_F(DiscoveryClientTest, DeregisterOutcomes) {
  // The two queued answers are served in order: 200 first, then 404.
  srv->Enqueue("DELETE", "/api/v1/discovery/42", {.status = 200});
  srv->Enqueue("DELETE", "/api/v1/discovery/42", {.status = 404});
  EXPECT_TRUE(cli->Deregister(Context::Background(), srv->BaseUrl(), 42));
  EXPECT_TRUE(log.Lines().empty());
  // A 404 still returns true; the warning carries the full status text.
  EXPECT_TRUE(cli->Deregister(Context::Background(), srv->BaseUrl(), 42));
  EXPECT_EQ(log.At(Level::kWarning),
            std::vector<std::string>{
                "tools discovery_client client Deregister failed: discovery-client Goodbye - "
                "unexpected response status: 404 Not Found"});
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/api/v1/discovery/42");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "");

  log.Clear();
  // The unreachable address gives false and exactly one error line, whose reason starts with the
  // method and quoted URL.
  EXPECT_FALSE(cli->Deregister(Context::Background(), DeadAddress(), 0));
  auto errors = log.At(Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("tools discovery_client client Deregister Delete failed: Delete \""))
      << errors[0];
}

TEST_F(DiscoveryClientTest, DiscoveryDecodesOnlyStatus200) {
  srv->Enqueue(
      "GET", "/api/v1/discovery/manager",
      {.status = 200,
       .body =
           R"({"id":5,"front_url":"f","back_url":"http://10.0.0.1:8080/","version":"2","name":"manager",)"
           R"("display_name":"Manager","type":"service","status":true,"role_model":{"name":null},)"
           R"("create_date":"2024-05-01T10:00:00Z","update_date":"2024-05-01T10:00:00Z"})"});
  // Answers two to four fail differently. A 500 fails by status. A 200 with an unreadable body
  // fails under the "Get failed" prefix. A 201 fails by status even though its body would decode.
  srv->Enqueue("GET", "/api/v1/discovery/manager", {.status = 500, .body = R"({"back_url":"x"})"});
  srv->Enqueue("GET", "/api/v1/discovery/manager", {.status = 200, .body = "not json"});
  srv->Enqueue("GET", "/api/v1/discovery/manager", {.status = 201, .body = R"({"back_url":"x"})"});

  auto e = cli->Discovery(Context::Background(), "manager");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->Id, 5u);
  EXPECT_EQ(e->BackAddress, "http://10.0.0.1:8080/");
  EXPECT_TRUE(e->Status);
  // The dates decode as UTC: 2024-05-01T10:00:00Z is Unix 1714557600.
  EXPECT_EQ(e->CreateDate.Unix(), 1714557600);

  e = cli->Discovery(Context::Background(), "manager");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "tools discovery_client Discovery failed: unexpected response status: 500 Internal "
            "Server Error");
  e = cli->Discovery(Context::Background(), "manager");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Text().starts_with("tools discovery_client Discovery Get failed: "))
      << e.error().Text();
  e = cli->Discovery(Context::Background(), "manager");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "tools discovery_client Discovery failed: unexpected response status: 201 Created");

  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v1/discovery/manager");
  EXPECT_EQ(reqs[0].body, "");
  // Look-ups carry no Content-Type, unlike Register and Deregister.
  EXPECT_FALSE(reqs[0].Header("Content-Type"));
}

TEST_F(DiscoveryClientTest, ServiceNamesFillOneSegmentAndEmptyOrDotNamesSendNothing) {
  auto empty = cli->Discovery(Context::Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty service name");
  EXPECT_FALSE(cli->HealthCheck(Context::Background(), ""));
  EXPECT_FALSE(cli->Discovery(Context::Background(), ".."));
  EXPECT_FALSE(cli->HealthCheck(Context::Background(), "."));
  // None of the four rejected names reached the server.
  EXPECT_EQ(srv->RequestCount(), 0u);

  (void)cli->Discovery(Context::Background(), "../metrics?x=1 y");
  // Slash, question mark and space are percent-encoded, so the whole name stays one segment under
  // /api/v1/discovery.
  EXPECT_EQ(srv->Requests().at(0).target, "/api/v1/discovery/..%2Fmetrics%3Fx=1%20y");
}

TEST_F(DiscoveryClientTest, HealthCheckIsWhetherTheStatusIs200) {
  srv->Enqueue("GET", "/api/v1/discovery/questdb-extractor", {.status = 200, .body = "whatever"});
  srv->Enqueue("GET", "/api/v1/discovery/questdb-extractor", {.status = 404});
  srv->Enqueue("GET", "/api/v1/discovery/questdb-extractor", {.status = 201});
  // Only the 200 answer counts, whatever its body; 404 and 201 give false without any log line.
  EXPECT_TRUE(cli->HealthCheck(Context::Background(), "questdb-extractor"));
  EXPECT_FALSE(cli->HealthCheck(Context::Background(), "questdb-extractor"));
  EXPECT_FALSE(cli->HealthCheck(Context::Background(), "questdb-extractor"));
  EXPECT_EQ(srv->RequestCount(), 3u);
  EXPECT_TRUE(log.Lines().empty());

  auto dead = WithAddress(DeadAddress());
  // Only the connection failure is logged, as one warning naming the service.
  EXPECT_FALSE(dead->HealthCheck(Context::Background(), "questdb-extractor"));
  auto warnings = log.At(Level::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("tools discovery_client client HealthCheck(questdb-extractor) failed "
                              "during request discovery: Get \""))
      << warnings[0];
}

TEST_F(DiscoveryClientTest, DiscoveryListQueryKeysAndOutcomes) {
  struct Case {
    std::string address_query;
    RequestList request;
    std::string query;
  };
  // The first case shows repeated type keys and has_front_url. The second shows that an empty
  // filter sends no query. The third merges the address's own "?z=9&a=1" with the filter keys, all
  // ordered by key. The fourth encodes a space as "+" and "&" as "%26".
  for (const Case& c :
       {Case{"", RequestList{.Type = {"service", "plugin_sql"}, .HasFrontUrl = true},
             "has_front_url=true&type=service&type=plugin_sql"},
        Case{"", RequestList{}, ""},
        Case{"?z=9&a=1",
             RequestList{.Offset = 10,
             .Limit = 5,
             .OrderBy = "name",
             .OrderDirection = "desc",
             .HasFrontUrl = false},
             "a=1&has_front_url=false&limit=5&offset=10&order_by=name&order_direction=desc&z=9"},
        Case{"", RequestList{.OrderBy = "a b&c"}, "order_by=a+b%26c"}}) {
    srv->ClearRequests();
    srv->Enqueue("GET", "/api/v1/discovery",
                 {.status = 200, .body = R"({"rows":[{"id":1},{"id":2}],"total":12})"});
    // The "/ignored" path in the address is replaced; only its query survives.
    auto list = WithAddress(srv->BaseUrl() + "/ignored" + c.address_query)
                    ->DiscoveryList(Context::Background(), c.request);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->Count, 12);
    ASSERT_TRUE(list->Rows);
    EXPECT_EQ(list->Rows->size(), 2u);
    auto r = srv->Requests().at(0);
    EXPECT_EQ(r.path, "/api/v1/discovery");
    EXPECT_EQ(r.query, c.query);
    // With no query the target has no "?".
    EXPECT_EQ(r.target, c.query.empty() ? "/api/v1/discovery" : "/api/v1/discovery?" + c.query);
  }
  // A 403 fails even with a well-formed body.
  srv->Enqueue("GET", "/api/v1/discovery",
               {.status = 403, .body = R"({"rows":[{"id":1}],"total":1})"});
  auto list = cli->DiscoveryList(Context::Background(), RequestList{});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(),
            "tools discovery_client client DiscoveryList failed: unexpected response status: 403 "
            "Forbidden");
  list = WithAddress(DeadAddress())->DiscoveryList(Context::Background(), RequestList{});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with(
      "tools discovery_client client DiscoveryList Get failed: Get \""));
}

TEST_F(DiscoveryClientTest, GetGeneralMetricsReturnsTheRawBody) {
  srv->Enqueue("GET", "/metrics", {.status = 200, .body = ""});
  srv->Enqueue("GET", "/metrics", {.status = 200, .body = "# HELP x\nx 1\n"});
  srv->Enqueue("GET", "/metrics", {.status = 500, .body = "{}"});
  auto m = cli->GetGeneralMetrics(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "");
  m = cli->GetGeneralMetrics(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "# HELP x\nx 1\n");
  m = cli->GetGeneralMetrics(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(),
            "tools discovery_client GetMetrics failed: unexpected response status: 500 Internal "
            "Server Error");
  EXPECT_EQ(srv->Requests().at(0).target, "/metrics");
  m = WithAddress(DeadAddress())->GetGeneralMetrics(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("tools discovery_client GetMetrics Get failed: "));
}

// Registry answers are read by the program for itself: one past the bound of
// a look-up fails the operation, status 200 or not. The metrics body goes to
// the caller as it came, at any size.
TEST_F(DiscoveryClientTest, RegistryAnswersPastTheLookupBoundFailTheOperation) {
  // The padding alone is kLookupAnswerLimit bytes, so with the JSON around it the body is past the
  // bound.
  const std::string big = R"({"uuid":7,"id":7,"rows":[],"total":0,"pad":")" +
                          std::string(remote::kLookupAnswerLimit, 'p') + "\"}";
  // Routes with no method are given here, so the same path serves Register's POST and Deregister's
  // DELETE, and the next route serves the look-ups.
  srv->Route("", "/api/v1/discovery", {.status = 200, .body = big});
  srv->Route("", "/api/v1/discovery/questdb-extractor", {.status = 200, .body = big});
  srv->Route("", "/api/v1/discovery/7", {.status = 200, .body = big});
  srv->Route("GET", "/metrics", {.status = 200, .body = big});
  // The expected tail of every failure message in this test.
  const std::string too_large = "answer body larger than its limit of 1048576 bytes";
  const auto ctx = Context::Background();

  EXPECT_EQ(cli->Register(ctx, srv->BaseUrl(), RoleModel{}),
            (std::pair<bool, std::uint64_t>{false, 0}));
  // Deregister returns false here even though the status is 200, because reading the oversized
  // answer fails.
  EXPECT_FALSE(cli->Deregister(ctx, srv->BaseUrl(), 7));
  auto errors = log.At(Level::kError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("tools discovery_client client Register Post failed: ") &&
              errors[0].ends_with(too_large))
      << errors[0];
  EXPECT_TRUE(errors[1].starts_with("tools discovery_client client Deregister Delete failed: ") &&
              errors[1].ends_with(too_large))
      << errors[1];

  EXPECT_FALSE(cli->HealthCheck(ctx, "questdb-extractor"));
  auto warnings = log.At(Level::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with(too_large)) << warnings[0];

  auto entry = cli->Discovery(ctx, "questdb-extractor");
  ASSERT_FALSE(entry);
  // The full text is the operation prefix, then the method, the quoted URL and the reason.
  EXPECT_EQ(entry.error().Text(), "tools discovery_client Discovery Get failed: Get \"" +
                                      srv->BaseUrl() +
                                      "/api/v1/discovery/questdb-extractor\": " + too_large);
  auto list = cli->DiscoveryList(ctx, RequestList{});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().ends_with(too_large)) << list.error().Text();

  auto metrics = cli->GetGeneralMetrics(ctx);
  ASSERT_TRUE(metrics) << metrics.error().Text();
  // No limit applies to metrics, so the oversized body comes back whole.
  EXPECT_TRUE(*metrics == big);
}

TEST_F(DiscoveryClientTest, AnUnparsableAddressFailsEveryOperationWithoutARequest) {
  // Both the per-call address and the configured address are unparsable, so every operation fails
  // before any request.
  auto bad = WithAddress("::not a url::");
  EXPECT_EQ(bad->Register(Context::Background(), "::not a url::", RoleModel{}),
            (std::pair<bool, std::uint64_t>{false, 0}));
  EXPECT_FALSE(bad->Deregister(Context::Background(), "::not a url::", 3));
  EXPECT_FALSE(bad->HealthCheck(Context::Background(), "manager"));
  auto d = bad->Discovery(Context::Background(), "manager");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Text().starts_with("tools discovery_client Discovery Get failed: "));
  EXPECT_FALSE(bad->DiscoveryList(Context::Background(), RequestList{}));
  EXPECT_FALSE(bad->GetGeneralMetrics(Context::Background()));
  // Register and Deregister each log one error and HealthCheck logs one warning; the other three
  // only return their errors.
  EXPECT_EQ(log.At(Level::kError).size(), 2u);
  EXPECT_EQ(log.At(Level::kWarning).size(), 1u);
}

}  // namespace
}  // namespace tools::discovery_client
