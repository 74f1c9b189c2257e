#pragma once
// Client of the platform's manager service: access checks of user tokens and
// shared links, users and groups, datasets with their rights and data, action
// logs, a dataset's connection parameters and the entities that depend on
// given entities. The service's address is found through discovery under the
// name "manager"; every request names the calling module in "Module-Name".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/entities/entities.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"
#include "tools/remote/discovery-client/discovery_wrapper.hpp"
#include "tools/remote/discovery-client/remote_call.hpp"
#include "tools/remote/http-service/http_service.hpp"
#include "tools/remote/manager-client/manager_records.hpp"
#include "tools/types/types.hpp"

namespace tools::manager_client {

// The manager client. Safe for concurrent use. A result is meaningful only
// without error.
class ManagerHTTPClient {
 public:
  virtual ~ManagerHTTPClient() = default;
  // info may be null (sent as null).
  virtual Result<DatasetCheckAccessResponse> DatasetCheckAccess(
      const Context& ctx, std::uint64_t dataset_id, const types::UserAccessInfo* info) const = 0;
  virtual Result<GetDatasetResponse> GetDataset(const Context& ctx,
                                                std::uint64_t dataset_id) const = 0;
  // request may be null (sent as null).
  virtual Result<DatasetDataResponse> GetDatasetData(const Context& ctx,
                                                     const DatasetDataRequest* request) const = 0;
  virtual Result<std::vector<entities::Entity>> GetEntityDependencies(
      const Context& ctx, const entities::EntityType& entity_type,
      const entities::ActionType& action_type, const std::vector<std::uint64_t>& ids) const = 0;
  virtual Result<ConnectionParamsResponse> GetZentravelaConnectionParams(
      const Context& ctx, std::int64_t dataset_id) const = 0;
  virtual Result<types::ShareResponseRow> GetSharedUserAccess(const Context& ctx,
                                                              const std::string& hash) const = 0;
  virtual Result<UserResponse> GetUser(const Context& ctx, std::uint64_t user_id) const = 0;
  virtual Result<types::ModuleHasAccessResponse> GetUserAccess(const Context& ctx,
                                                               const std::string& token) const = 0;
  virtual Result<std::vector<DatasetResponse>> ListDatasetsWithRights(
      const Context& ctx, std::uint64_t user_id, const std::vector<std::uint64_t>& ids) const = 0;
  virtual Result<std::vector<GroupResponse>> LoadGroups(
      const Context& ctx, const std::vector<std::uint64_t>& ids) const = 0;
  virtual Result<std::vector<UserResponse>> LoadUsers(
      const Context& ctx, const std::vector<std::uint64_t>& ids) const = 0;
  // Without a list nothing is sent; an empty list is sent as [].
  virtual Status SaveLogs(const Context& ctx,
                          const std::optional<std::vector<SetLogRequest>>& logs) const = 0;
};

class managerHttpClient;
using ManagerOption = std::function<void(managerHttpClient&)>;

// The HTTP client service and the discovery client are required (the program
// stops with "is nil!" without them). The wrapper for "manager" is made after
// the options, with the client's logger. The error is always absent.
Result<std::shared_ptr<ManagerHTTPClient>> NewManagerHTTPClient(
    std::shared_ptr<remote::HTTPClientService> http_client,
    std::shared_ptr<discovery_client::Interface> discovery, std::string module_name,
    std::vector<ManagerOption> options = {},
    std::vector<discovery_client::DiscoveryOption> wrapper_options = {});

// ---- the dependency look-up shared by the manager and dashboard clients ----

// Most bytes of "ids=" pairs that one request's address carries: common
// servers and proxies refuse request lines past 8 KiB. A longer list goes out
// as several requests whose answers are joined in order.
inline constexpr std::size_t kMaxIdsQueryBytes = 8000;

// ids in parts of at most max_bytes of query each, in order; one empty part
// for an empty list.
std::vector<std::vector<std::uint64_t>> SplitIds(const std::vector<std::uint64_t>& ids,
                                                 std::size_t max_bytes = kMaxIdsQueryBytes);

// GET <base>/api/module/v1/entities/<type>/<action>/dependencies?ids=...,
// the type and the action each filling exactly one path segment ("." and ".."
// are refused before anything is sent).
Result<std::vector<entities::Entity>> GetEntityDependenciesThrough(
    const Context& ctx, discovery_client::DiscoveryWrapper& wrapper,
    const remote::HTTPClient& client, const std::string& module_name,
    const discovery_client::CallTexts& texts, const entities::EntityType& entity_type,
    const entities::ActionType& action_type, const std::vector<std::uint64_t>& ids);

}  // namespace tools::manager_client
