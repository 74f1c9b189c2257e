/*
 * Fills the discovery client's registration config from the module and discovery settings, then
 * builds the toolkit client over the given HTTP client service.
 */
#include "platform/backend/service/dependency-service/internal/remote/discovery-client/discovery_client.hpp"

#include "platform/backend/service/dependency-service/config/config.hpp"
#include "tools/config/version.hpp"

namespace depsvc::discovery_client {

tools::discovery_client::Config RegistrationConfig() {
  const auto& cfg = config::Cfg();
  tools::discovery_client::Config c;
  // The front URL is left empty, the display name repeats the module name, and the type is fixed
  // to "service".
  c.FrontURL = "";
  c.BackURL = cfg.Module.BackUrl;
  c.Name = cfg.Module.Name;
  c.DisplayName = cfg.Module.Name;
  c.Type = "service";
  c.DiscoveryAddress = cfg.Discovery.Url;
  c.Version = tools::VersionText;
  return c;
}

std::shared_ptr<tools::discovery_client::Interface> NewClient(
    std::shared_ptr<tools::remote::HTTPClientService> httpClient) {
  return tools::discovery_client::NewClient(std::move(httpClient), RegistrationConfig());
}

}  // namespace depsvc::discovery_client
