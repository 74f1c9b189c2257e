#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependencies_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "tools/core/rendezvous.hpp"

namespace depsvc::dependencies_service {

using tools::Context;
using tools::Error;
using tools::Fail;
using tools::Result;
using tools::Status;
using tools::entities::Entity;

void layer::addEntity(const EntityType& entity_type, const ActionType& action_type, entity e) {
  for (auto& group : entities) {
    if (group.entityType == entity_type && group.actionType == action_type) {
      group.entities.push_back(std::move(e));
      return;
    }
  }
  entities.push_back(layerEntity{entity_type, action_type, {std::move(e)}});
}

namespace {

// The collector: takes records until the queue is closed, then leaves the
// list in a slot of its own, so it never waits for a taker.
void readChannel(tools::Rendezvous<Entity>& entities, std::promise<std::vector<Entity>>& result) {
  std::vector<Entity> list;
  // The queue is always closed once both senders have ended, so waiting
  // without a deadline here cannot hang.
  while (auto e = entities.Receive(Context::Background())) list.push_back(std::move(*e));
  result.set_value(std::move(list));
}

Status getDependenciesByFunc(const Context& ctx, const getDependenciesRemoteFunc& getDepsFunc,
                             const EntityType& entity_type, const ActionType& action_type,
                             tools::Rendezvous<Entity>& entities,
                             const std::vector<std::uint64_t>& ids) {
  auto answer = getDepsFunc(ctx, entity_type, action_type, ids);
  if (!answer)
    return Fail(answer.error(), "dependencies_service getDependenciesByFunc getDepsFunc failed");
  for (auto& record : *answer) {
    // The collector takes every record until the queue closes, which happens
    // only after this task ends: a failed hand-over means ctx has ended.
    if (!entities.Send(ctx, std::move(record))) {
      return Fail(ctx.Err().value_or(Error(std::string(tools::kContextCanceledText))));
    }
  }
  return {};
}

void appendToEntityWithDeps(std::vector<EntityWithDeps>& groups, const EntityType& entity_type,
                            const ActionType& action_type, EntityInfoWithDeps row) {
  for (auto& group : groups) {
    if (group.EntityType == entity_type && group.ActionType == action_type) {
      group.Rows.push_back(std::move(row));
      return;
    }
  }
  groups.push_back(EntityWithDeps{entity_type, action_type, {std::move(row)}, {}});
}

void removeRepeatable(std::vector<EntityWithDeps>& groups,
                      const std::vector<EntityType>& type_path) {
  std::erase_if(groups, [&](const EntityWithDeps& g) {
    return std::find(type_path.begin(), type_path.end(), g.EntityType) != type_path.end();
  });
}

void findInnerDependencies(std::vector<EntityWithDeps>& groups, const std::vector<layer>& layers,
                           std::size_t layer_index, const std::vector<EntityType>& type_path) {
  for (auto& group : groups) {
    for (auto& row : group.Rows) {
      auto deps = getDependenciesFromLayers(group.EntityType, group.ActionType, row.Id,
                                            layer_index + 1, layers, type_path);
      removeRepeatable(deps, type_path);
      row.Dependencies = std::move(deps);
    }
  }
}

}  // namespace

Service::Service(getDependenciesRemoteFunc manager, getDependenciesRemoteFunc dashboards)
    : managerClient_(std::move(manager)), dashboardsClient_(std::move(dashboards)) {}

Result<std::vector<EntityWithDeps>> Service::GetDependencies(const Context& ctx,
                                                             const EntityType& entity_type,
                                                             const ActionType& action_type,
                                                             std::uint64_t id) const {
  auto layers = GetAllLayersForEntity(ctx, entity_type, action_type, id);
  if (!layers) {
    return Fail(layers.error(),
                "dependencies_service Service GetDependencies GetAllLayersForEntity failed");
  }
  return getDependenciesFromLayers(entity_type, action_type, id, 0, *layers, {});
}

Result<std::vector<layer>> Service::GetAllLayersForEntity(const Context& ctx,
                                                          const EntityType& entity_type,
                                                          const ActionType& action_type,
                                                          std::uint64_t id) const {
  layer current;
  current.entities.push_back(layerEntity{entity_type, action_type, {entity{.id = id}}});
  std::set<askedKey> asked;
  std::vector<layer> layers;
  for (;;) {
    auto pass = GetNextLayerEntities(ctx, current, &asked);
    if (!pass) {
      return Fail(pass.error(),
                  "dependencies_service Service GetAllLayersForEntity GetNextLayerEntities failed");
    }
    layers.push_back(pass->next);
    if (!pass->anyRow) return layers;
    current = std::move(pass->next);
  }
}

Result<Service::nextLayer> Service::GetNextLayerEntities(const Context& ctx, const layer& current,
                                                         std::set<askedKey>* asked) const {
  nextLayer out;
  std::vector<askedKey> askedNow;
  for (const auto& group : current.entities) {
    std::vector<std::uint64_t> ids;
    ids.reserve(group.entities.size());
    for (const auto& e : group.entities) {
      if (asked != nullptr) {
        askedKey key{group.entityType, group.actionType, e.id};
        if (asked->contains(key)) continue;
        askedNow.push_back(std::move(key));
      }
      ids.push_back(e.id);
    }
    // Only entities already asked about in an earlier pass: nothing new to learn.
    if (ids.empty()) continue;

    auto answer = getDependencies(ctx, group.entityType, group.actionType, ids);
    if (!answer) {
      return Fail(answer.error(),
                  "dependencies_service Service GetDependenciesForLayer getDependencies failed");
    }
    for (const auto& record : *answer) {
      if (!record.Rows.empty()) out.anyRow = true;
      if (!record.Err.empty()) {
        return Fail(
            fmt::format("{} {} return error {}", group.entityType, group.actionType, record.Err));
      }
      for (const auto& row : record.Rows) {
        out.next.addEntity(
            record.EntityType, record.ActionType,
            entity{group.entityType, group.actionType, row.ParentId, row.Id, row.Name, row.Icon});
      }
    }
  }
  if (asked != nullptr) asked->insert(askedNow.begin(), askedNow.end());
  return out;
}

Result<std::vector<Entity>> Service::getDependencies(const Context& ctx,
                                                     const EntityType& entity_type,
                                                     const ActionType& action_type,
                                                     const std::vector<std::uint64_t>& ids) const {
  tools::Rendezvous<Entity> entities;
  std::promise<std::vector<Entity>> result;
  auto merged = result.get_future();
  std::thread collector([&] { readChannel(entities, result); });

  // The group: the first failing task cancels the other one.
  auto [groupCtx, cancel] = ctx.WithCancel();
  tools::CancelOnExit cancelOnExit(cancel);
  std::mutex mu;
  std::optional<Error> firstErr;
  auto task = [&](const getDependenciesRemoteFunc& getDepsFunc) {
    auto st = getDependenciesByFunc(groupCtx, getDepsFunc, entity_type, action_type, entities, ids);
    if (!st) {
      {
        std::lock_guard lock(mu);
        if (!firstErr) {
          firstErr = st.error().Wrap(
              "dependencies_service Service getDependencies getDependenciesByFunc failed");
        }
      }
      cancel();
    }
  };
  std::thread manager(task, std::cref(managerClient_));
  std::thread dashboards(task, std::cref(dashboardsClient_));
  manager.join();
  dashboards.join();
  entities.Close();
  collector.join();

  if (firstErr) return Fail(*firstErr, "dependencies_service Service getDependencies Wait failed");
  auto list = merged.get();
  std::stable_sort(list.begin(), list.end(),
                   [](const Entity& a, const Entity& b) { return a.EntityType < b.EntityType; });
  return list;
}

std::vector<EntityWithDeps> getDependenciesFromLayers(const EntityType& entity_type,
                                                      const ActionType& action_type,
                                                      std::uint64_t id, std::size_t layer_index,
                                                      const std::vector<layer>& layers,
                                                      const std::vector<EntityType>& type_path) {
  std::vector<EntityWithDeps> groups;
  // The last layer is always empty, so rows never look past it; the check
  // only keeps a hand-made list of layers from being read out of range.
  if (layer_index >= layers.size()) return groups;
  for (const auto& group : layers[layer_index].entities) {
    for (const auto& e : group.entities) {
      if (e.parentEntityType != entity_type || e.parentActionType != action_type ||
          e.parentId != id) {
        continue;
      }
      appendToEntityWithDeps(groups, group.entityType, group.actionType,
                             EntityInfoWithDeps{e.id, e.parentId, e.name, e.icon, {}});
    }
  }
  std::stable_sort(
      groups.begin(), groups.end(),
      [](const EntityWithDeps& a, const EntityWithDeps& b) { return a.EntityType < b.EntityType; });
  std::vector<EntityType> path = type_path;
  path.push_back(entity_type);
  findInnerDependencies(groups, layers, layer_index, path);
  return groups;
}

std::unique_ptr<Interface> NewService(
    std::shared_ptr<tools::manager_client::ManagerHTTPClient> manager_client,
    std::shared_ptr<tools::dashboard_client::DashboardHTTPClient> dashboards_client) {
  auto manager = [client = std::move(manager_client)](const Context& ctx, const EntityType& t,
                                                      const ActionType& a,
                                                      const std::vector<std::uint64_t>& ids) {
    return client->GetEntityDependencies(ctx, t, a, ids);
  };
  auto dashboards = [client = std::move(dashboards_client)](const Context& ctx, const EntityType& t,
                                                            const ActionType& a,
                                                            const std::vector<std::uint64_t>& ids) {
    return client->GetEntityDependencies(ctx, t, a, ids);
  };
  return std::make_unique<Service>(std::move(manager), std::move(dashboards));
}

}  // namespace depsvc::dependencies_service
