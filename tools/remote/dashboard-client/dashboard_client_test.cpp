/*
 * Tests the dashboard client against two fake HTTP servers. One plays the discovery service and
 * answers the "dashboard" look-up with the other's base URL. The other plays the dashboard and
 * records what it receives. The tests check the request path, query, header and body, the exact
 * failure texts and the 502 service error, the splitting of a long id list into bounded parts, and
 * SplitIds on its own.
 */
#include "tools/remote/dashboard-client/dashboard_client.hpp"

#include <gtest/gtest.h>

#include "tools/remote/manager-client/manager_client.hpp"
#include "tools/server-errors/server_errors.hpp"
#include "tools/testing/fake-http/fake_http.hpp"
#include "tools/testing/fake-http/held_ports.hpp"

namespace tools::dashboard_client {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

class DashboardClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    discovery = FakeHttpServer::Start();
    dashboard = FakeHttpServer::Start();
    // Registers the route before the discovery client exists; each later look-up reads the back
    // URL from this answer.
    Register(dashboard->BaseUrl() + "/");
    disc = discovery_client::NewClient(
        http, discovery_client::Config{.DiscoveryAddress = discovery->BaseUrl()});
  }
  void Register(const std::string& back_url) {
    discovery->Route("GET", "/api/v1/discovery/dashboard",
                     {.status = 200, .body = R"({"id":2,"back_url":")" + back_url + R"("})"});
  }
  std::shared_ptr<DashboardHTTPClient> Make(std::string module_name) {
    // Whatever wait in seconds the wrapper asks for, the test sleeps only 10ms, so the unreachable
    // case finishes quickly.
    auto c = NewDashboardHTTPClient(
        http, disc, std::move(module_name), {},
        {discovery_client::DiscoveryWithBackoffWait(
            [](const Context& ctx, std::chrono::seconds) { return ctx.SleepFor(10ms); })});
    EXPECT_TRUE(c);
    // Dereferences the result even when the EXPECT above fails, which ends the test there.
    return *c;
  }

  std::shared_ptr<remote::HTTPClientService> http = remote::NewHTTPClientService();
  std::unique_ptr<FakeHttpServer> discovery;
  std::unique_ptr<FakeHttpServer> dashboard;
  std::shared_ptr<discovery_client::Interface> disc;
};

TEST_F(DashboardClientTest, AsksTheDashboardServiceForDependencies) {
  dashboard->Route(
      "GET", "/api/module/v1/entities/dataset/deleted/dependencies",
      {.status = 200,
       .body =
           R"([{"entity_type":"dashboard","action_type":"deleted","rows":[{"id":1,"name":"d"}]}])"});
  auto cli = Make("");
  // The ids keep the caller's order in the query: {3, 1} becomes "ids=3&ids=1".
  auto r = cli->GetEntityDependencies(Context::Background(), "dataset", "deleted", {3, 1});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Rows.at(0).Name, "d");
  auto reqs = dashboard->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/module/v1/entities/dataset/deleted/dependencies?ids=3&ids=1");
  EXPECT_EQ(reqs[0].Header("Module-Name"), "");  // an empty module name is still sent
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(discovery->Requests().at(0).target, "/api/v1/discovery/dashboard");
}

TEST_F(DashboardClientTest, FailureTexts) {
  auto cli = Make("dependency-service");
  // Enqueue serves this answer once; the body "[]" would decode, but the 500 status alone fails
  // the call.
  dashboard->Enqueue("GET", "/api/module/v1/entities/widget/deleted/dependencies",
                     {.status = 500, .body = "[]"});
  // An empty id list still sends exactly one request, because SplitIds turns {} into a single
  // empty part.
  auto r = cli->GetEntityDependencies(Context::Background(), "widget", "deleted", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "dashboard_client dashboardHttpClient GetEntityDependencies response failed: status "
            "code: 500 Internal "
            "Server Error");
  EXPECT_EQ(dashboard->RequestCount(), 1u);

  tools::testing::HeldPorts closed;  // nothing listens there
  std::string dead = closed.TakeUrl();
  // Re-registers "dashboard" with the dead address, and a fresh client is made so it looks up the
  // new entry.
  Register(dead);
  auto unreachable = Make("dependency-service");
  r = unreachable->GetEntityDependencies(Context::Background(), "widget", "deleted", {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "dashboard_client dashboardHttpClient GetEntityDependencies Do failed: [bad gateway] - "
            "GetEntityDependencies: can't reach dashboard: ");
  // Besides its text, the error carries a ServiceError with HTTP code 502.
  auto* se = r.error().As<server_errors::ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 502);
}

TEST_F(DashboardClientTest, ALongIdListGoesOutInPartsJoinedInOrder) {
  // Each part answers with the ids it was asked about, so the joined answer
  // shows the order of the parts.
  dashboard->SetHandler([](const testing::RecordedRequest& r) {
    std::string rows;
    std::string_view q = r.query;
    while (!q.empty()) {
      auto amp = q.find('&');
      auto pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      if (!rows.empty()) rows += ",";
      // substr(4) drops the "ids=" prefix, so each query pair becomes one row with that id.
      rows += R"({"id":)" + std::string(pair.substr(4)) + "}";
    }
    return FakeResponse{
        .status = 200,
        .body = R"([{"entity_type":"widget","action_type":"deleted","rows":[)" + rows + "]}]"};
  });
  std::vector<std::uint64_t> ids;
  // Each pair such as "ids=100000&" is 11 bytes, so 20,000 ids make a query far too long for one
  // request.
  for (std::uint64_t i = 0; i < 20'000; ++i) ids.push_back(100'000 + i);
  auto cli = Make("dependency-service");
  auto r = cli->GetEntityDependencies(Context::Background(), "dataset", "deleted", ids);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::uint64_t> got;
  for (const auto& rec : *r) {
    for (const auto& row : rec.Rows) got.push_back(row.Id);
  }
  // The rows come back in the ids' original order only if the parts are sent and joined in order.
  EXPECT_EQ(got, ids);
  auto reqs = dashboard->Requests();
  EXPECT_GT(reqs.size(), 1u);
  // Every part's query stays within kMaxIdsQueryBytes.
  for (const auto& req : reqs) EXPECT_LE(req.query.size(), manager_client::kMaxIdsQueryBytes);
}

TEST(SplitIds, PartsStayWithinTheBoundAndKeepTheOrder) {
  // An empty list gives one empty part, not zero parts.
  EXPECT_EQ(manager_client::SplitIds({}, 20), (std::vector<std::vector<std::uint64_t>>{{}}));
  // "ids=1&" is 6 bytes: three fit in 20, never zero per part.
  EXPECT_EQ(manager_client::SplitIds({1, 2, 3, 4, 5, 6, 7}, 20),
            (std::vector<std::vector<std::uint64_t>>{{1, 2, 3}, {4, 5, 6}, {7}}));
  // "ids=123456789&" is 14 bytes, more than the bound of 5, yet it still forms a part alone
  // because a part never holds zero ids.
  EXPECT_EQ(manager_client::SplitIds({123456789, 1}, 5),
            (std::vector<std::vector<std::uint64_t>>{{123456789}, {1}}));
}

}  // namespace
}  // namespace tools::dashboard_client
