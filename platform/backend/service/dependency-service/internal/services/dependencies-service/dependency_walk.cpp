#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_tree.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk_memo.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_explorer.hpp"

namespace depsvc::dependencies_service {

using tools::Context;
using tools::Error;
using tools::Fail;
using tools::Result;
using tools::Status;

DependencyWalk::DependencyWalk(const EntityType& entity_type, const ActionType& action_type,
                               std::uint64_t id, const WalkLimits& limits)
    : memo_(std::make_unique<WalkMemo>()), limits_(limits) {
  memo_->root = memo_->nodeOf(memo_->name(entity_type), memo_->name(action_type), id);
}
DependencyWalk::~DependencyWalk() = default;
DependencyWalk::DependencyWalk(DependencyWalk&&) noexcept = default;
DependencyWalk& DependencyWalk::operator=(DependencyWalk&&) noexcept = default;

Result<layer> DependencyWalk::Explore(const Context& ctx) {
  auto& w = *memo_;
  // Everybody the tree reaches through answered entities, as far as is
  // known; those not answered yet are asked about next.
  asking_.clear();
  ++passes_;
  StopCheck stop(ctx);
  Status explored;
  {
    std::vector<std::uint32_t> slots;
    const bool fromRoot = !canExtend(w, answered_, slots);
    Explorer explore(w, limits_, stop, asking_, stats_, fromRoot);
    if (fromRoot) {
      ++stats_.fromRoot;
      auto top = explore.visit(w.root, 0);
      if (top) w.rootPlace = *top;
      explored = top ? Status{} : Status(Fail(top.error()));
    } else {
      explored = explore.extend(answered_, slots);
    }
    // The tree is complete: what was extended is complete too.
    if (explored && asking_.empty()) explored = explore.finish();
  }
  answered_.clear();
  interrupted_ = stop.stopped;
  if (!explored) return Fail(explored.error());
  // Whoever a pass asks about is as deep in the tree as the passes before
  // it, wherever it stands.
  if (!asking_.empty() && passes_ > limits_.MaxDepth + 1) return Fail(tooDeep(limits_.MaxDepth));

  // Every node met but not yet answered, grouped by type and action in the
  // order first met, each id once.
  std::sort(asking_.begin(), asking_.end());
  layer next;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> groupOf;
  for (auto n : asking_) {
    const auto& nd = w.nodes[n];
    auto [it, added] = groupOf.try_emplace({nd.type, nd.action}, next.entities.size());
    if (added) next.entities.push_back(layerEntity{w.names[nd.type], w.names[nd.action], {}});
    next.entities[it->second].entities.push_back(entity{.id = nd.id});
  }
  return next;
}

Status DependencyWalk::Answer(const Context& ctx, layer& next, bool keep) {
  auto& w = *memo_;
  StopCheck stop(ctx);
  // The group of each parent for a type and action: a parent gets all its
  // rows in this one call, and may get many groups.
  SlotIndex<WalkMemo::ChildGroupKey, WalkMemo::KeyHash> groupOf;
  for (auto& g : next.entities) {
    const std::uint32_t type = w.name(g.entityType);
    const std::uint32_t action = w.name(g.actionType);
    for (auto& e : g.entities) {
      if (auto st = stop.Step(); !st) {
        interrupted_ = true;
        return st;
      }
      const auto pt = w.findName(e.parentEntityType);
      const auto pa = w.findName(e.parentActionType);
      if (pt == WalkMemo::kNone || pa == WalkMemo::kNone) continue;
      const auto parent = w.findNode(pt, pa, e.parentId);
      if (parent == WalkMemo::kNone || !w.nodes[parent].asking) continue;
      const auto child = w.nodeOf(type, action, e.id);
      // Each entity counts once, however often and below whomever it is
      // reported.
      if (w.nodes.size() > limits_.MaxEntities) return Fail(tooLarge(limits_.MaxEntities));
      auto& children = w.nodes[parent].children;
      auto [at, added] = groupOf.tryEmplace(WalkMemo::ChildGroupKey{parent, type, action},
                                            static_cast<std::uint32_t>(children.size()));
      if (added) {
        children.push_back(WalkMemo::ChildGroup{type, action, {}, {}, 0});
        w.addTypeEdge(w.nodes[parent].type, type);
      }
      auto& rows = children[at].rows;
      if (keep) {
        rows.push_back(WalkMemo::ChildRow{child, e.name, e.icon});
      } else {
        rows.push_back(WalkMemo::ChildRow{child, std::move(e.name), std::move(e.icon)});
      }
    }
  }
  for (auto n : asking_) {
    auto& nd = w.nodes[n];
    nd.asking = false;
    nd.answered = true;
    answered_.push_back(n);
    std::stable_sort(nd.children.begin(), nd.children.end(),
                     [&](const WalkMemo::ChildGroup& a, const WalkMemo::ChildGroup& b) {
                       return w.names[a.type] < w.names[b.type];
                     });
  }
  asking_.clear();
  if (w.typesChanged && w.markRecurring()) w.forgetAll();
  return {};
}

Result<std::vector<EntityWithDeps>> DependencyWalk::Tree(const Context& ctx) {
  auto tree = treeOf(*memo_, ctx, stats_);
  interrupted_ = !tree && ctx.Done();
  return tree;
}

}  // namespace depsvc::dependencies_service
