#include "tools/remote/dashboard-client/dashboard_client.hpp"

#include <gtest/gtest.h>

#include "tools/server-errors/server_errors.hpp"
#include "tools/testing/fake-http/fake_http.hpp"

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
    Register(dashboard->BaseUrl() + "/");
    disc = discovery_client::NewClient(
        http, discovery_client::Config{.DiscoveryAddress = discovery->BaseUrl()});
  }
  void Register(const std::string& back_url) {
    discovery->Route("GET", "/api/v1/discovery/dashboard",
                     {.status = 200, .body = R"({"id":2,"back_url":")" + back_url + R"("})"});
  }
  std::shared_ptr<DashboardHTTPClient> Make(std::string module_name) {
    auto c = NewDashboardHTTPClient(
        http, disc, std::move(module_name), {},
        {discovery_client::DiscoveryWithBackoffWait(
            [](const Context& ctx, std::chrono::seconds) { return ctx.SleepFor(10ms); })});
    EXPECT_TRUE(c);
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
  dashboard->Enqueue("GET", "/api/module/v1/entities/widget/deleted/dependencies",
                     {.status = 500, .body = "[]"});
  auto r = cli->GetEntityDependencies(Context::Background(), "widget", "deleted", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "dashboard_client dashboardHttpClient GetEntityDependencies response failed: status "
            "code: 500 Internal "
            "Server Error");
  EXPECT_EQ(dashboard->RequestCount(), 1u);

  auto gone = FakeHttpServer::Start();
  std::string dead = gone->BaseUrl();
  gone->Stop();
  Register(dead);
  auto unreachable = Make("dependency-service");
  r = unreachable->GetEntityDependencies(Context::Background(), "widget", "deleted", {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "dashboard_client dashboardHttpClient GetEntityDependencies Do failed: [bad gateway] - "
            "GetEntityDependencies: can't reach dashboard: ");
  auto* se = r.error().As<server_errors::ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 502);
}

}  // namespace
}  // namespace tools::dashboard_client
