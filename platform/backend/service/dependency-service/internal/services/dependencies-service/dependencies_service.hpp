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
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/entity_with_deps.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/layer.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_limits.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/entities/entities.hpp"
#include "tools/remote/dashboard-client/dashboard_client.hpp"
#include "tools/remote/manager-client/manager_client.hpp"

namespace depsvc::dependencies_service {

// One remote question: the entities that depend directly on any of ids.
using getDependenciesRemoteFunc = std::function<tools::Result<std::vector<tools::entities::Entity>>(
    const tools::Context&, const EntityType&, const ActionType&,
    const std::vector<std::uint64_t>&)>;

class DependencyWalk;
class CallThread;

class Interface {
 public:
  virtual ~Interface() = default;
  // The groups that depend directly on the entity, each row carrying its own
  // dependants recursively. The entity itself is not part of the result.
  // The walk ends with ctx: its time bound is set where the request begins
  // (walk_bound.hpp).
  virtual tools::Result<std::vector<EntityWithDeps>> GetDependencies(const tools::Context& ctx,
                                                                     const EntityType& entity_type,
                                                                     const ActionType& action_type,
                                                                     std::uint64_t id) const = 0;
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

  struct NextLayer {
    layer next;
    bool anyRow = false;
  };
  // One pass: both services asked about every group of current, with the
  // ids as the group holds them.
  tools::Result<NextLayer> GetNextLayerEntities(const tools::Context& ctx,
                                                const layer& current) const;

 private:
  tools::Result<DependencyWalk> run(const tools::Context& ctx, const EntityType& entity_type,
                                    const ActionType& action_type, std::uint64_t id,
                                    std::vector<layer>* layers) const;

  tools::Result<NextLayer> nextLayerEntities(const tools::Context& ctx, const layer& current,
                                             CallThread& manager) const;

  // Both services asked about the ids of one group at once, the manager on
  // the thread given, the dashboard service on the caller's; their records
  // joined, the manager's first, and sorted by entity type.
  tools::Result<std::vector<tools::entities::Entity>> getDependencies(
      const tools::Context& ctx, const EntityType& entity_type, const ActionType& action_type,
      const std::vector<std::uint64_t>& ids, CallThread& manager) const;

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
