#pragma once
// Which entities of the platform depend on a given entity, and through which
// chains. The manager and the dashboard service each know part of the answer:
// asked about identifiers of one entity type and action type, each returns the
// entities that depend directly on them. The walk asks both, layer after
// layer, until a pass brings nothing, and then builds the tree of dependants.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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

struct EntityInfoWithDeps;

// One group of the tree: the entities of one type and action that depend on
// the same entity.
struct EntityWithDeps {
  ::depsvc::dependencies_service::EntityType EntityType;
  ::depsvc::dependencies_service::ActionType ActionType;
  std::vector<EntityInfoWithDeps> Rows;
  std::string Err;
};

// One entity of the tree with the groups that depend on it.
struct EntityInfoWithDeps {
  std::uint64_t Id = 0;
  std::uint64_t ParentId = 0;
  std::string Name;
  std::optional<std::string> Icon;
  std::vector<EntityWithDeps> Dependencies;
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

// (entity type, action type, id) of an entity that the walk has asked about.
using askedKey = std::tuple<EntityType, ActionType, std::uint64_t>;

class Service final : public Interface {
 public:
  // The two remote questions, the manager's first. Both must be callable.
  Service(getDependenciesRemoteFunc manager, getDependenciesRemoteFunc dashboards);

  tools::Result<std::vector<EntityWithDeps>> GetDependencies(const tools::Context& ctx,
                                                             const EntityType& entity_type,
                                                             const ActionType& action_type,
                                                             std::uint64_t id) const override;

  // Phase 1: the layers of dependants, the last one empty. Remote data may
  // hold cycles, so an entity (type, action, id) is asked about in one pass
  // only: a later occurrence stays in its layer but is not asked again.
  tools::Result<std::vector<layer>> GetAllLayersForEntity(const tools::Context& ctx,
                                                          const EntityType& entity_type,
                                                          const ActionType& action_type,
                                                          std::uint64_t id) const;

  struct nextLayer {
    layer next;
    bool anyRow = false;
  };
  // One pass: both services asked about every group of current. With asked,
  // entities whose key is in it are left out of the questions, and the keys
  // asked about in this pass are added to it once the pass succeeded.
  tools::Result<nextLayer> GetNextLayerEntities(const tools::Context& ctx, const layer& current,
                                                std::set<askedKey>* asked = nullptr) const;

 private:
  // Both services asked about the ids of one group; their records merged in
  // the order of arrival and sorted by entity type.
  tools::Result<std::vector<tools::entities::Entity>> getDependencies(
      const tools::Context& ctx, const EntityType& entity_type, const ActionType& action_type,
      const std::vector<std::uint64_t>& ids) const;

  getDependenciesRemoteFunc managerClient_;
  getDependenciesRemoteFunc dashboardsClient_;
};

// Phase 2: the groups of layer k that depend on the entity (T, A, id), each
// row with its own dependants, groups of a type already on the way from the
// requested entity (typePath) dropped below the top level.
std::vector<EntityWithDeps> getDependenciesFromLayers(const EntityType& entity_type,
                                                      const ActionType& action_type,
                                                      std::uint64_t id, std::size_t layer_index,
                                                      const std::vector<layer>& layers,
                                                      const std::vector<EntityType>& type_path);

// The walk over the manager and dashboard clients; both are held for the
// service's life.
std::unique_ptr<Interface> NewService(
    std::shared_ptr<tools::manager_client::ManagerHTTPClient> manager_client,
    std::shared_ptr<tools::dashboard_client::DashboardHTTPClient> dashboards_client);

}  // namespace depsvc::dependencies_service
