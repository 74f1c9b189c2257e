#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependencies_service.hpp"

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk.hpp"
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

}  // namespace

DependencyList::DependencyList(std::vector<EntityWithDeps> groups)
    : groups_(groups.empty()
                  ? nullptr
                  : std::make_shared<const std::vector<EntityWithDeps>>(std::move(groups))) {}

namespace {
const std::vector<EntityWithDeps>& noGroups() {
  static const std::vector<EntityWithDeps> none;
  return none;
}
}  // namespace

bool DependencyList::empty() const {
  return groups_ == nullptr || groups_->empty();
}
std::size_t DependencyList::size() const {
  return groups_ == nullptr ? 0 : groups_->size();
}
const EntityWithDeps& DependencyList::operator[](std::size_t i) const {
  return groups().at(i);
}
const std::vector<EntityWithDeps>& DependencyList::groups() const {
  return groups_ == nullptr ? noGroups() : *groups_;
}
std::vector<EntityWithDeps>::const_iterator DependencyList::begin() const {
  return groups().begin();
}
std::vector<EntityWithDeps>::const_iterator DependencyList::end() const {
  return groups().end();
}
bool DependencyList::EncodeJson(tools::json::Writer& w) const {
  return tools::json::Encode(w, groups());
}

Service::Service(getDependenciesRemoteFunc manager, getDependenciesRemoteFunc dashboards,
                 WalkLimits limits)
    : managerClient_(std::move(manager)),
      dashboardsClient_(std::move(dashboards)),
      limits_(limits) {}

Result<dependencyWalk> Service::run(const Context& parent, const EntityType& entity_type,
                                    const ActionType& action_type, std::uint64_t id,
                                    std::vector<layer>* layers) const {
  Context ctx = parent;
  std::optional<tools::CancelOnExit> bound;
  if (limits_.Timeout.count() > 0) {
    auto [c, cancel] =
        parent.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(limits_.Timeout));
    ctx = c;
    bound.emplace(cancel);
  }
  // A walk ended by its own bound says so; one ended by its caller does not.
  auto stopped = [&](Error err) {
    if (ctx.Done() && !parent.Done()) {
      return err.Wrap(fmt::format("dependency walk stopped at its time bound of {}s",
                                  std::chrono::duration<double>(limits_.Timeout).count()));
    }
    return err;
  };

  dependencyWalk walk(entity_type, action_type, id, limits_);
  for (;;) {
    auto current = walk.Explore(ctx);
    if (!current) return Fail(walk.Interrupted() ? stopped(current.error()) : current.error());
    if (current->entities.empty()) break;
    if (ctx.Done()) return Fail(stopped(ctx.Err().value_or(Error("walk ended"))));

    auto pass = GetNextLayerEntities(ctx, *current);
    if (!pass) {
      return Fail(stopped(pass.error().Wrap(
          "dependencies_service Service GetAllLayersForEntity GetNextLayerEntities failed")));
    }
    // The layer itself is dropped after this, unless the caller keeps it.
    if (auto taken = walk.Answer(pass->next, layers != nullptr); !taken) return Fail(taken.error());
    if (layers != nullptr) layers->push_back(std::move(pass->next));
  }
  // The walk ends with a pass that has nothing left to ask and brings nothing.
  if (layers != nullptr && (layers->empty() || !layers->back().entities.empty()))
    layers->emplace_back();
  return walk;
}

Result<std::vector<EntityWithDeps>> Service::GetDependencies(const Context& ctx,
                                                             const EntityType& entity_type,
                                                             const ActionType& action_type,
                                                             std::uint64_t id) const {
  auto walk = run(ctx, entity_type, action_type, id, nullptr);
  if (!walk) {
    return Fail(walk.error(),
                "dependencies_service Service GetDependencies GetAllLayersForEntity failed");
  }
  auto tree = walk->Tree();
  if (!tree) {
    return Fail(tree.error(),
                "dependencies_service Service GetDependencies getDependenciesFromLayers failed");
  }
  return tree;
}

Result<std::vector<layer>> Service::GetAllLayersForEntity(const Context& ctx,
                                                          const EntityType& entity_type,
                                                          const ActionType& action_type,
                                                          std::uint64_t id) const {
  std::vector<layer> layers;
  auto w = run(ctx, entity_type, action_type, id, &layers);
  if (!w) return std::unexpected(w.error());
  return layers;
}

Result<Service::nextLayer> Service::GetNextLayerEntities(const Context& ctx,
                                                         const layer& current) const {
  nextLayer out;
  for (const auto& group : current.entities) {
    std::vector<std::uint64_t> ids;
    ids.reserve(group.entities.size());
    for (const auto& e : group.entities) ids.push_back(e.id);

    auto answer = getDependencies(ctx, group.entityType, group.actionType, ids);
    if (!answer) {
      return Fail(answer.error(),
                  "dependencies_service Service GetDependenciesForLayer getDependencies failed");
    }
    for (auto& record : *answer) {
      if (!record.Rows.empty()) out.anyRow = true;
      if (!record.Err.empty()) {
        return Fail(
            fmt::format("{} {} return error {}", group.entityType, group.actionType, record.Err));
      }
      for (auto& row : record.Rows) {
        out.next.addEntity(record.EntityType, record.ActionType,
                           entity{group.entityType, group.actionType, row.ParentId, row.Id,
                                  std::move(row.Name), std::move(row.Icon)});
      }
    }
  }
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

std::unique_ptr<Interface> NewService(
    std::shared_ptr<tools::manager_client::ManagerHTTPClient> manager_client,
    std::shared_ptr<tools::dashboard_client::DashboardHTTPClient> dashboards_client,
    WalkLimits limits) {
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
  return std::make_unique<Service>(std::move(manager), std::move(dashboards), limits);
}

}  // namespace depsvc::dependencies_service
