#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependencies_service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"

namespace depsvc::dependencies_service {

using tools::Context;
using tools::Error;
using tools::Fail;
using tools::Result;
using tools::Status;
using tools::entities::Entity;

// A thread of one walk that runs one call at a time for it: the manager is
// asked there while the dashboard service is asked on the walk's own thread.
// Started with the first call and joined when the walk ends, so a walk
// costs one thread however many groups and passes it has.
class CallThread {
 public:
  CallThread() = default;
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;
  ~CallThread() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  // Runs call on the thread; Wait returns once it has ended.
  void Start(std::function<void()> call) {
    {
      std::lock_guard lock(mu_);
      call_ = std::move(call);
      running_ = true;
    }
    if (!thread_.joinable()) thread_ = std::jthread([this] { serve(); });
    wake_.notify_all();
  }
  // The call ends by itself: it is given a context that ends with the
  // walk's.
  void Wait() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return !running_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || call_ != nullptr; });
      if (call_ == nullptr) return;
      auto call = std::move(call_);
      call_ = nullptr;
      lock.unlock();
      call();
      lock.lock();
      running_ = false;
      ended_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, ended_;
  std::function<void()> call_;
  bool running_ = false;
  bool stopping_ = false;
  std::jthread thread_;  // last: joined before the rest goes
};

namespace {

Result<std::vector<Entity>> getDependenciesByFunc(const Context& ctx,
                                                  const getDependenciesRemoteFunc& getDepsFunc,
                                                  const EntityType& entity_type,
                                                  const ActionType& action_type,
                                                  const std::vector<std::uint64_t>& ids) {
  Result<std::vector<Entity>> answer;
  // A call that throws (a failed allocation, say) fails the walk like one
  // that returns an error; nothing leaves the call's thread.
  try {
    answer = getDepsFunc(ctx, entity_type, action_type, ids);
  } catch (const std::exception& e) {
    answer = Fail(Error(e.what()));
  } catch (...) {
    answer = Fail(Error("unknown exception"));
  }
  if (!answer)
    return Fail(answer.error(), "dependencies_service getDependenciesByFunc getDepsFunc failed");
  return answer;
}

// The records of both answers, the manager's first, in ascending order of
// their entity type, records of one type in the order they came, as a
// stable sort would give them. An answer may hold millions of records of
// few types: they are put in place type by type, with a look at the walk's
// bound as they go, rather than sorted.
Result<std::vector<Entity>> byEntityType(const Context& ctx, std::vector<Entity> manager,
                                         std::vector<Entity> dashboards) {
  StopCheck stop(ctx);
  // Types held by value: a record's own text moves with it.
  std::unordered_map<std::string, std::size_t> typeOf;
  std::vector<std::string> types;
  std::vector<std::size_t> counts;
  auto count = [&](const std::vector<Entity>& records) -> Status {
    for (const auto& r : records) {
      if (auto st = stop.Step(); !st) return st;
      auto [at, added] = typeOf.try_emplace(r.EntityType, types.size());
      if (added) {
        types.push_back(r.EntityType);
        counts.push_back(0);
      }
      ++counts[at->second];
    }
    return {};
  };
  if (auto st = count(manager); !st) return Fail(st.error());
  if (auto st = count(dashboards); !st) return Fail(st.error());
  // Where each type's records begin.
  std::vector<std::size_t> order(types.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return types[a] < types[b]; });
  std::vector<std::size_t> next(types.size());
  std::size_t at = 0;
  for (auto t : order) {
    next[t] = at;
    at += counts[t];
  }
  std::vector<Entity> list(at);
  for (auto* records : {&manager, &dashboards}) {
    for (auto& r : *records) {
      if (auto st = stop.Step(); !st) return Fail(st.error());
      const auto t = typeOf.at(r.EntityType);
      list[next[t]++] = std::move(r);
    }
  }
  return list;
}

}  // namespace

Service::Service(getDependenciesRemoteFunc manager, getDependenciesRemoteFunc dashboards,
                 WalkLimits limits)
    : managerClient_(std::move(manager)),
      dashboardsClient_(std::move(dashboards)),
      limits_(limits) {}

Result<DependencyWalk> Service::run(const Context& ctx, const EntityType& entity_type,
                                    const ActionType& action_type, std::uint64_t id,
                                    std::vector<layer>* layers) const {
  auto stopped = [&](Error err) { return stoppedBy(ctx, std::move(err)); };
  DependencyWalk walk(entity_type, action_type, id, limits_);
  CallThread manager;
  for (;;) {
    auto current = walk.Explore(ctx);
    if (!current) return Fail(walk.Interrupted() ? stopped(current.error()) : current.error());
    if (current->entities.empty()) break;
    if (ctx.Done()) return Fail(stopped(ctx.Err().value_or(Error("walk ended"))));

    auto pass = nextLayerEntities(ctx, *current, manager);
    if (!pass) {
      return Fail(stopped(pass.error().Wrap(
          "dependencies_service Service GetAllLayersForEntity GetNextLayerEntities failed")));
    }
    // The layer itself is dropped after this, unless the caller keeps it.
    if (auto taken = walk.Answer(ctx, pass->next, layers != nullptr); !taken)
      return Fail(walk.Interrupted() ? stopped(taken.error()) : taken.error());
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
  auto tree = walk->Tree(ctx);
  if (!tree) {
    Error err = walk->Interrupted() ? stoppedBy(ctx, tree.error()) : tree.error();
    return Fail(err,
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

Result<Service::NextLayer> Service::GetNextLayerEntities(const Context& ctx,
                                                         const layer& current) const {
  CallThread manager;
  return nextLayerEntities(ctx, current, manager);
}

Result<Service::NextLayer> Service::nextLayerEntities(const Context& ctx, const layer& current,
                                                      CallThread& manager) const {
  NextLayer out;
  StopCheck stop(ctx);
  for (const auto& group : current.entities) {
    // A pass of many groups ends at the walk's bound between its calls too.
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error("walk ended")));
    std::vector<std::uint64_t> ids;
    ids.reserve(group.entities.size());
    for (const auto& e : group.entities) ids.push_back(e.id);

    auto answer = getDependencies(ctx, group.entityType, group.actionType, ids, manager);
    if (!answer) {
      return Fail(answer.error(),
                  "dependencies_service Service GetDependenciesForLayer getDependencies failed");
    }
    for (auto& record : *answer) {
      if (auto st = stop.Step(); !st) return Fail(st.error());
      if (!record.Rows.empty()) out.anyRow = true;
      if (!record.Err.empty()) {
        return Fail(
            fmt::format("{} {} return error {}", group.entityType, group.actionType, record.Err));
      }
      for (auto& row : record.Rows) {
        if (auto st = stop.Step(); !st) return Fail(st.error());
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
                                                     const std::vector<std::uint64_t>& ids,
                                                     CallThread& manager) const {
  // The group: the first failing call cancels the other one.
  auto [groupCtx, cancel] = ctx.WithCancel();
  tools::CancelOnExit cancelOnExit(cancel);
  std::mutex mu;
  std::optional<Error> firstErr;
  auto ask = [&](const getDependenciesRemoteFunc& getDepsFunc) {
    auto answer = getDependenciesByFunc(groupCtx, getDepsFunc, entity_type, action_type, ids);
    if (!answer) {
      {
        std::lock_guard lock(mu);
        if (!firstErr) {
          firstErr = answer.error().Wrap(
              "dependencies_service Service getDependencies getDependenciesByFunc failed");
        }
      }
      cancel();
    }
    return answer;
  };
  Result<std::vector<Entity>> fromManager, fromDashboards;
  manager.Start([&] { fromManager = ask(managerClient_); });
  {
    // The manager's call uses this frame: it ends first, whatever happens.
    struct WaitOnExit {
      CallThread& call;
      ~WaitOnExit() { call.Wait(); }
    } wait{manager};
    fromDashboards = ask(dashboardsClient_);
  }

  if (firstErr) return Fail(*firstErr, "dependencies_service Service getDependencies Wait failed");
  return byEntityType(ctx, std::move(*fromManager), std::move(*fromDashboards));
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
