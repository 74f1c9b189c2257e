/*
 * Builds the toolkit's dashboard HTTP client for this service, passing module.name and a discovery
 * lookup bounded by the configured lookup timeout. A failure comes back wrapped with a fixed
 * prefix.
 */
#include "platform/backend/service/dependency-service/internal/remote/dashboards-client/dashboards_client.hpp"

#include "platform/backend/service/dependency-service/config/config.hpp"
#include "tools/config/not_nil.hpp"

namespace depsvc::dashboards_client {

tools::Result<std::shared_ptr<tools::dashboard_client::DashboardHTTPClient>>
NewDashboardsHTTPClient(std::shared_ptr<tools::remote::HTTPClientService> httpClient,
                        std::shared_ptr<tools::discovery_client::Interface> discovery) {
  tools::NotNil(discovery);
  auto client = tools::dashboard_client::NewDashboardHTTPClient(
      std::move(httpClient), std::move(discovery), config::Cfg().Module.Name, {},
      {tools::discovery_client::DiscoveryWithTimeout(config::LookupTimeout())});
  if (!client)
    return tools::Fail(client.error(),
                       "dashboard_client - NewManagerHTTPClient NewManagerHTTPClient failed");
  return client;
}

}  // namespace depsvc::dashboards_client
