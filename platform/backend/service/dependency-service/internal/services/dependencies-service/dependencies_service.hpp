#pragma once
// Which entities of the platform depend on a given entity, and through which
// chains. The manager and the dashboard service each know part of the answer:
// asked about identifiers of one entity type and action type, each returns the
// entities that depend directly on them. The walk asks both, layer after
// layer, until nothing new is left to ask, and then builds the tree of
// dependants. Groups of an entity type already met on the way down are
// pruned from the tree, and the walk asks nothing about what the pruning
// cuts off; each entity is asked about once, however many ways lead to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/entities/entities.hpp"
#include "tools/remote/dashboard-client/dashboard_client.hpp"
#include "tools/remote/manager-client/manager_client.hpp"

namespace depsvc::dependencies_service {

using tools::entities::ActionType;
using tools::entities::EntityType;

struct EntityWithDeps;

// The groups that depend on one entity of the tree. An entity reached on
// several ways carries the same dependants under each of them; the list is
// held once and shared by every row that stands for that entity, so a tree
// costs what its distinct entities cost, not what the ways to them cost.
// The list never changes once built.
class DependencyList {
 public:
  DependencyList() = default;
  DependencyList(std::vector<EntityWithDeps> groups);  // NOLINT: a list of groups is one

  bool empty() const;
  std::size_t size() const;
  const EntityWithDeps& operator[](std::size_t i) const;
  const std::vector<EntityWithDeps>& groups() const;
  std::vector<EntityWithDeps>::const_iterator begin() const;
  std::vector<EntityWithDeps>::const_iterator end() const;

  bool EncodeJson(tools::json::Writer& w) const;

 private:
  std::shared_ptr<const std::vector<EntityWithDeps>> groups_;
};

// One entity of the tree with the groups that depend on it.
struct EntityInfoWithDeps {
  std::uint64_t Id = 0;
  std::uint64_t ParentId = 0;
  std::string Name;
  std::optional<std::string> Icon;
  DependencyList Dependencies;
};

// One group of the tree: the entities of one type and action that depend on
// the same entity.
struct EntityWithDeps {
  ::depsvc::dependencies_service::EntityType EntityType;
  ::depsvc::dependencies_service::ActionType ActionType;
  std::vector<EntityInfoWithDeps> Rows;
  std::string Err;
};

inline auto JsonFields(std::type_identity<EntityWithDeps>) {
  return std::tuple{tools::json::Field("entity_type", &EntityWithDeps::EntityType),
                    tools::json::Field("action_type", &EntityWithDeps::ActionType),
                    tools::json::Field("rows", &EntityWithDeps::Rows, tools::json::kOmitEmpty),
                    tools::json::Field("error", &EntityWithDeps::Err, tools::json::kOmitEmpty)};
}

inline auto JsonFields(std::type_identity<EntityInfoWithDeps>) {
  return std::tuple{tools::json::Field("id", &EntityInfoWithDeps::Id),
                    tools::json::Field("parent_id", &EntityInfoWithDeps::ParentId),
                    tools::json::Field("name", &EntityInfoWithDeps::Name),
                    tools::json::Field("icon", &EntityInfoWithDeps::Icon),
                    tools::json::Field("dependencies", &EntityInfoWithDeps::Dependencies,
                                       tools::json::kOmitEmpty)};
}

// One entity found by the walk, with the entity it depends on. The requested
// entity itself is held with only its id set.
struct entity {
  EntityType parentEntityType{};
  ActionType parentActionType{};
  std::uint64_t parentId = 0;
  std::uint64_t id = 0;
  std::string name{};
  std::optional<std::string> icon{};

  friend bool operator==(const entity&, const entity&) = default;
};

// The entities of one type and action within a layer; never empty.
struct layerEntity {
  EntityType entityType;
  ActionType actionType;
  std::vector<entity> entities;
};

// What one pass of the walk found, groups in the order first met.
struct layer {
  std::vector<layerEntity> entities;

  // Appends e to the group of its type and action, opening the group at the
  // end when there is none yet.
  void addEntity(const EntityType& entity_type, const ActionType& action_type, entity e);
};

// One remote question: the entities that depend directly on any of ids.
using getDependenciesRemoteFunc = std::function<tools::Result<std::vector<tools::entities::Entity>>(
    const tools::Context&, const EntityType&, const ActionType&,
    const std::vector<std::uint64_t>&)>;

class dependencyWalk;
class callThread;

class Interface {
 public:
  virtual ~Interface() = default;
  // The groups that depend directly on the entity, each row carrying its own
  // dependants recursively. The entity itself is not part of the result.
  virtual tools::Result<std::vector<EntityWithDeps>> GetDependencies(const tools::Context& ctx,
                                                                     const EntityType& entity_type,
                                                                     const ActionType& action_type,
                                                                     std::uint64_t id) const = 0;
};

// What bounds one walk. Remote data may be large or hold cycles; a walk that
// reaches a bound fails with an error naming it instead of holding the
// machine.
struct WalkLimits {
  // The whole walk, remote calls included; it ends with this bound even
  // though it outlives a caller that left.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  // Distinct entities held by one walk, the requested one included: an
  // entity (entity type, action type, id) counts once however many times
  // and below however many others it is reported.
  std::size_t MaxEntities = 1'000'000;
  // Distinct subtrees of the tree. An entity's subtree is built once for
  // each way the types above it can change the pruning below it, which for
  // most data is once; data with many types that recur far apart can need
  // a number that grows with the ways down, and this bounds that work.
  std::size_t MaxSubtrees = 1'000'000;
  // Depth of the tree. Pruning by type keeps a way down to about twice the
  // number of entity types, so this is only reached by data with hundreds
  // of distinct types.
  std::size_t MaxDepth = 256;
};

class Service final : public Interface {
 public:
  // The two remote questions, the manager's first. Both must be callable.
  Service(getDependenciesRemoteFunc manager, getDependenciesRemoteFunc dashboards,
          WalkLimits limits = {});

  tools::Result<std::vector<EntityWithDeps>> GetDependencies(const tools::Context& ctx,
                                                             const EntityType& entity_type,
                                                             const ActionType& action_type,
                                                             std::uint64_t id) const override;

  // Phase 1 alone: what each pass brought, in order, ending with an empty
  // layer. Each (entity type, action type, id) is asked about once, and
  // only while a way down to it survives the pruning by type, so the walk
  // ends on cyclic data too.
  tools::Result<std::vector<layer>> GetAllLayersForEntity(const tools::Context& ctx,
                                                          const EntityType& entity_type,
                                                          const ActionType& action_type,
                                                          std::uint64_t id) const;

  struct nextLayer {
    layer next;
    bool anyRow = false;
  };
  // One pass: both services asked about every group of current, with the
  // ids as the group holds them.
  tools::Result<nextLayer> GetNextLayerEntities(const tools::Context& ctx,
                                                const layer& current) const;

 private:
  tools::Result<dependencyWalk> run(const tools::Context& ctx, const EntityType& entity_type,
                                    const ActionType& action_type, std::uint64_t id,
                                    std::vector<layer>* layers) const;

  tools::Result<nextLayer> nextLayerEntities(const tools::Context& ctx, const layer& current,
                                             callThread& manager) const;

  // Both services asked about the ids of one group at once, the manager on
  // the thread given, the dashboard service on the caller's; their records
  // joined, the manager's first, and sorted by entity type.
  tools::Result<std::vector<tools::entities::Entity>> getDependencies(
      const tools::Context& ctx, const EntityType& entity_type, const ActionType& action_type,
      const std::vector<std::uint64_t>& ids, callThread& manager) const;

  getDependenciesRemoteFunc managerClient_;
  getDependenciesRemoteFunc dashboardsClient_;
  WalkLimits limits_;
};

// The walk over the manager and dashboard clients; both are held for the
// service's life.
std::unique_ptr<Interface> NewService(
    std::shared_ptr<tools::manager_client::ManagerHTTPClient> manager_client,
    std::shared_ptr<tools::dashboard_client::DashboardHTTPClient> dashboards_client,
    WalkLimits limits = {});

}  // namespace depsvc::dependencies_service
