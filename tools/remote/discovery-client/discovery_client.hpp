#pragma once
// Client of the platform's discovery service: the registry in which every
// platform service records its name, kind and base addresses. Programs
// register themselves at start-up, look themselves up to confirm it and
// deregister at shutdown; the DiscoveryWrapper (discovery_wrapper.hpp) finds
// other services' addresses through the same client.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/remote/http-service/http_service.hpp"
#include "tools/types/types.hpp"

namespace tools::discovery_client {

// The kind of a registered service: "plugin_sql" for the extractors,
// "service" for the dependency service.
using ModuleType = std::string;

// The caller's description of itself and of the discovery service.
struct Config {
  std::string FrontURL{};
  std::string BackURL{};
  std::string Name{};
  std::string DisplayName{};
  ModuleType Type{};
  // Base address of the discovery service, used by every operation but
  // Register and Deregister.
  std::string DiscoveryAddress{};
  std::string Version{};
};

struct RoleModelRight {
  std::optional<std::vector<types::LabelLanguage>> Name{};
  std::int64_t Code = 0;
};

struct RoleModelGroup {
  std::optional<std::vector<types::LabelLanguage>> Name{};
  std::optional<std::vector<RoleModelRight>> Rights{};
  std::int64_t FullAccessRightCode = 0;
};

struct RoleModel {
  std::optional<std::vector<types::LabelLanguage>> Name{};
  std::optional<std::vector<RoleModelGroup>> Groups{};
  std::optional<std::vector<std::int64_t>> DefaultAdministratorCodes{};
  std::optional<std::vector<std::int64_t>> DefaultAnalyticCodes{};
  std::optional<std::vector<std::int64_t>> DefaultUserCodes{};
  bool ModuleAccess = false;
};

// The registration body.
struct Request {
  std::string FrontAddress{};
  std::string BackAddress{};
  std::string Version{};
  std::string Name{};
  std::string DisplayName{};
  ModuleType Type{};
  discovery_client::RoleModel RoleModel{};
};

// The registration answer.
struct Response {
  std::uint64_t ID = 0;
};

// One registered service.
struct ResponseDiscovery {
  std::uint64_t Id = 0;
  std::string FrontAddress{};
  std::string BackAddress{};
  std::string Version{};
  std::string Name{};
  std::string DisplayName{};
  std::string Type{};
  bool Status = false;
  discovery_client::RoleModel RoleModel{};
  types::UTCTime CreateDate{};
  types::UTCTime UpdateDate{};
};

struct ResponseDiscoveryList {
  std::optional<std::vector<ResponseDiscovery>> Rows{};
  std::int64_t Count = 0;
};

// The filter of DiscoveryList, sent as query keys.
struct RequestList {
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::string OrderBy{};
  std::string OrderDirection{};
  std::vector<ModuleType> Type{};
  std::optional<bool> HasFrontUrl{};
};

inline auto JsonFields(std::type_identity<RoleModelRight>) {
  return std::tuple{json::Field("name", &RoleModelRight::Name),
                    json::Field("code", &RoleModelRight::Code)};
}
inline auto JsonFields(std::type_identity<RoleModelGroup>) {
  return std::tuple{json::Field("name", &RoleModelGroup::Name),
                    json::Field("rights", &RoleModelGroup::Rights),
                    json::Field("full_access_right_code", &RoleModelGroup::FullAccessRightCode)};
}
inline auto JsonFields(std::type_identity<RoleModel>) {
  return std::tuple{
      json::Field("name", &RoleModel::Name),
      json::Field("groups", &RoleModel::Groups),
      json::Field("default_administrator_codes", &RoleModel::DefaultAdministratorCodes),
      json::Field("default_analytic_codes", &RoleModel::DefaultAnalyticCodes),
      json::Field("default_user_codes", &RoleModel::DefaultUserCodes),
      json::Field("module_access", &RoleModel::ModuleAccess)};
}
inline auto JsonFields(std::type_identity<Request>) {
  return std::tuple{json::Field("front_url", &Request::FrontAddress),
                    json::Field("back_url", &Request::BackAddress),
                    json::Field("version", &Request::Version),
                    json::Field("name", &Request::Name),
                    json::Field("display_name", &Request::DisplayName),
                    json::Field("type", &Request::Type),
                    json::Field("role_model", &Request::RoleModel)};
}
inline auto JsonFields(std::type_identity<Response>) {
  return std::tuple{json::Field("uuid", &Response::ID)};
}
inline auto JsonFields(std::type_identity<ResponseDiscovery>) {
  return std::tuple{json::Field("id", &ResponseDiscovery::Id),
                    json::Field("front_url", &ResponseDiscovery::FrontAddress),
                    json::Field("back_url", &ResponseDiscovery::BackAddress),
                    json::Field("version", &ResponseDiscovery::Version),
                    json::Field("name", &ResponseDiscovery::Name),
                    json::Field("display_name", &ResponseDiscovery::DisplayName),
                    json::Field("type", &ResponseDiscovery::Type),
                    json::Field("status", &ResponseDiscovery::Status),
                    json::Field("role_model", &ResponseDiscovery::RoleModel),
                    json::Field("create_date", &ResponseDiscovery::CreateDate),
                    json::Field("update_date", &ResponseDiscovery::UpdateDate)};
}
inline auto JsonFields(std::type_identity<ResponseDiscoveryList>) {
  return std::tuple{json::Field("rows", &ResponseDiscoveryList::Rows),
                    json::Field("total", &ResponseDiscoveryList::Count)};
}

// "empty service name": the failure of a look-up without a name.
const Error& ErrEmptyServiceName();

// The discovery client. Safe for concurrent use.
class Interface {
 public:
  virtual ~Interface() = default;
  // True unless the request failed; a status other than 200 is only logged.
  virtual bool Deregister(const Context& ctx, std::string_view discovery_address,
                          std::uint64_t id) const = 0;
  virtual Result<ResponseDiscovery> Discovery(const Context& ctx, std::string_view name) const = 0;
  virtual Result<ResponseDiscoveryList> DiscoveryList(const Context& ctx,
                                                      const RequestList& request) const = 0;
  virtual Result<std::string> GetGeneralMetrics(const Context& ctx) const = 0;
  virtual bool HealthCheck(const Context& ctx, std::string_view name) const = 0;
  // (accepted: status 200, the registration's identifier)
  virtual std::pair<bool, std::uint64_t> Register(const Context& ctx,
                                                  std::string_view discovery_address,
                                                  const RoleModel& role_model) const = 0;
};

class client;
using ClientOption = std::function<void(client&)>;

// Sets the client's logger. The logger must outlive the client.
ClientOption ClientWithLogger(const remote::Logger& logger);

// The HTTP client service is required (the program stops with "is nil!"
// without one); the configuration is kept as given; the logger starts as the
// remote default logger; then the options are applied in order.
std::shared_ptr<Interface> NewClient(std::shared_ptr<remote::HTTPClientService> http_client,
                                     Config config, std::vector<ClientOption> options = {});

}  // namespace tools::discovery_client
