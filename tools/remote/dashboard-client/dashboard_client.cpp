/*
 * Implements the dashboard dependency client. NewDashboardHTTPClient builds the concrete client,
 * applies the caller's options, and only then creates the discovery wrapper for "dashboard". The
 * wrapper is given the client's logger as its first option. GetEntityDependencies does no request
 * work of its own: it hands the wrapper, the HTTP client, the module name and four fixed failure
 * texts to the manager client's shared request routine. The wrapper does not exist while the
 * options run, so options cannot see or replace it.
 */
#include "tools/remote/dashboard-client/dashboard_client.hpp"

#include "tools/config/not_nil.hpp"
#include "tools/remote/manager-client/manager_client.hpp"

namespace tools::dashboard_client {

// Its fields are public so that a DashboardOption, which receives the concrete type, can set them
// directly.
class dashboardHttpClient final : public DashboardHTTPClient {
 public:
  // The logger starts as the remote default logger. discoveryWrapper stays null until
  // NewDashboardHTTPClient fills it.
  dashboardHttpClient(std::shared_ptr<remote::HTTPClientService> http_client,
                      std::string module_name)
      : httpClient(std::move(http_client)),
        moduleName(std::move(module_name)),
        logger(&remote::DefaultLogger()) {}

  Result<std::vector<entities::Entity>> GetEntityDependencies(
      const Context& ctx, const entities::EntityType& entity_type,
      const entities::ActionType& action_type,
      const std::vector<std::uint64_t>& ids) const override {
    // The tests show how these texts are used. A non-success status fails with the third text
    // followed by "status code: 500 Internal Server Error". An unreachable dashboard fails with
    // the second text, then "[bad gateway] - ", then the fourth text.
    static constexpr discovery_client::CallTexts kTexts{
        "dashboard_client dashboardHttpClient GetEntityDependencies Get failed",
        "dashboard_client dashboardHttpClient GetEntityDependencies Do failed",
        "dashboard_client dashboardHttpClient GetEntityDependencies response failed",
        "GetEntityDependencies: can't reach dashboard"};
    // This dereferences discoveryWrapper, so a client not built by NewDashboardHTTPClient cannot
    // call this method.
    return manager_client::GetEntityDependenciesThrough(ctx, *discoveryWrapper,
                                                        httpClient->GetClient(), moduleName, kTexts,
                                                        entity_type, action_type, ids);
  }

  std::shared_ptr<remote::HTTPClientService> httpClient;
  std::string moduleName;
  // Owned by the client and null until NewDashboardHTTPClient sets it after the options.
  std::unique_ptr<discovery_client::DiscoveryWrapper> discoveryWrapper;
  // Not owned; whatever it points at has to outlive the client.
  const remote::Logger* logger;
};

Result<std::shared_ptr<DashboardHTTPClient>> NewDashboardHTTPClient(
    std::shared_ptr<remote::HTTPClientService> http_client,
    std::shared_ptr<discovery_client::Interface> discovery, std::string module_name,
    std::vector<DashboardOption> options,
    std::vector<discovery_client::DiscoveryOption> wrapper_options) {
  auto c =
      std::make_shared<dashboardHttpClient>(NotNil(std::move(http_client)), std::move(module_name));
  for (auto& opt : options) {
    // Empty option functions are skipped, so an unset std::function costs nothing.
    if (opt) opt(*c);
  }
  // Inserted at the front, so every wrapper option the caller passed comes after the logger
  // option.
  wrapper_options.insert(wrapper_options.begin(),
                         discovery_client::DiscoveryWithLogger(*c->logger));
  c->discoveryWrapper = discovery_client::NewDiscoveryWrapper(
      NotNil(std::move(discovery)), "dashboard", std::move(wrapper_options));
  // This construction has no failing step, so the result always holds a client.
  return std::shared_ptr<DashboardHTTPClient>(std::move(c));
}

}  // namespace tools::dashboard_client
