#pragma once
// Client of the platform's dashboard service: the entities that depend on
// given entities. The service's address is found through discovery under the
// name "dashboard"; every request names the calling module in "Module-Name".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/entities/entities.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"
#include "tools/remote/discovery-client/discovery_wrapper.hpp"
#include "tools/remote/http-service/http_service.hpp"

namespace tools::dashboard_client {

class DashboardHTTPClient {
 public:
  virtual ~DashboardHTTPClient() = default;
  virtual Result<std::vector<entities::Entity>> GetEntityDependencies(
      const Context& ctx, const entities::EntityType& entity_type,
      const entities::ActionType& action_type, const std::vector<std::uint64_t>& ids) const = 0;
};

class dashboardHttpClient;
using DashboardOption = std::function<void(dashboardHttpClient&)>;

// The HTTP client service and the discovery client are required (the program
// stops with "is nil!" without them). The wrapper for "dashboard" is made
// after the options, with the client's logger. The error is always absent.
Result<std::shared_ptr<DashboardHTTPClient>> NewDashboardHTTPClient(
    std::shared_ptr<remote::HTTPClientService> http_client,
    std::shared_ptr<discovery_client::Interface> discovery, std::string module_name,
    std::vector<DashboardOption> options = {},
    std::vector<discovery_client::DiscoveryOption> wrapper_options = {});

}  // namespace tools::dashboard_client
