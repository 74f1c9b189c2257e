/*
 * Builds the toolkit manager HTTP client for this service with module.name and a discovery lookup
 * limited by config::LookupTimeout(), wrapping a failure in a fixed prefix.
 */
#include "platform/backend/service/dependency-service/internal/remote/manager-client/manager_client.hpp"

#include "platform/backend/service/dependency-service/config/config.hpp"
#include "tools/config/not_nil.hpp"

namespace depsvc::manager_client {

tools::Result<std::shared_ptr<tools::manager_client::ManagerHTTPClient>> NewManagerHTTPClient(
    std::shared_ptr<tools::remote::HTTPClientService> httpClient,
    std::shared_ptr<tools::discovery_client::Interface> discovery) {
  // The discovery client goes through NotNil before it is moved into the client.
  tools::NotNil(discovery);
  auto client = tools::manager_client::NewManagerHTTPClient(
      std::move(httpClient), std::move(discovery), config::Cfg().Module.Name, {},
      {tools::discovery_client::DiscoveryWithTimeout(config::LookupTimeout())});
  if (!client)
    return tools::Fail(client.error(),
                       "manager_client - NewManagerHTTPClient NewManagerHTTPClient failed");
  return client;
}

}  // namespace depsvc::manager_client
