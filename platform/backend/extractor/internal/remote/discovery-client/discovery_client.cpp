/*
 * Builds the discovery registration of the running program from its program record and
 * configuration, then hands it, with the given HTTP client and the global logger, to the library's
 * client factory, which does the work.
 */
#include "platform/backend/extractor/internal/remote/discovery-client/discovery_client.hpp"

#include "platform/backend/extractor/frame/config.hpp"
#include "tools/config/version.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace extractor::discovery_client {

tools::discovery_client::Config RegistrationConfig() {
  const auto& program = frame::CurrentProgram();
  const auto& cfg = frame::Cfg();
  tools::discovery_client::Config c;
  // No front address is registered; only the back URL from the module configuration is filled in.
  c.FrontURL = "";
  c.BackURL = cfg.Module.BackUrl;
  c.Name = program.name;
  c.DisplayName = program.display_name;
  c.Type = "plugin_sql";
  c.DiscoveryAddress = cfg.Discovery.Url;
  c.Version = tools::VersionText;
  return c;
}

std::shared_ptr<tools::discovery_client::Interface> NewClient(
    std::shared_ptr<tools::remote::HTTPClientService> httpClient) {
  return tools::discovery_client::NewClient(
      std::move(httpClient), RegistrationConfig(),
      {tools::discovery_client::ClientWithLogger(tools::logging::GlobalLogger())});
}

}  // namespace extractor::discovery_client
