#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_tree.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk_memo.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"

namespace depsvc::dependencies_service {

using tools::Context;
using tools::Fail;
using tools::Result;

namespace {

// Phase 2: the groups below place p and the rows below group place g, each
// row carrying the groups below its own place, built once per place and
// group place and shared by every way to them. Every read of the memo is
// checked against the invariants, so a memo that disagrees with itself gives
// an error, never a wrong tree or a read out of bounds.
class TreeBuilder {
 public:
  TreeBuilder(WalkMemo& w, StopCheck& stop, WalkStats& stats) : w_(w), stop_(stop), stats_(stats) {
    w_.builtPlaces.resize(w_.places.size());
    w_.builtGroups.resize(w_.groupPlaces.size());
  }

  Result<const DependencyList*> below(std::uint32_t p) {
    if (p >= w_.places.size()) return Fail(brokenWalk(fmt::format("place {} does not exist", p)));
    if (w_.builtPlaces[p]) return &*w_.builtPlaces[p];
    const auto& pl = w_.places[p];
    if (!pl.complete || pl.node >= w_.nodes.size() || !w_.nodes[pl.node].answered ||
        pl.height > w_.places.size()) {
      return Fail(brokenWalk(fmt::format("place {} of the tree is not complete", p)));
    }
    const auto& n = w_.nodes[pl.node];
    if (pl.groups.size() != n.children.size()) {
      return Fail(brokenWalk(fmt::format("place {} holds {} groups for the {} groups of its entity",
                                         p, pl.groups.size(), n.children.size())));
    }
    std::vector<EntityWithDeps> groups;
    for (std::uint32_t gi = 0; gi < n.children.size(); ++gi) {
      // Groups of a type already met higher up are dropped (the requested
      // entity's own groups never are: nothing stands above it).
      if (pl.groups[gi] == WalkMemo::kNone) continue;
      auto rows = rowsBelow(p, gi);
      if (!rows) return Fail(rows.error());
      const auto& g = n.children[gi];
      groups.push_back(EntityWithDeps{w_.names[g.type], w_.names[g.action], **rows, {}});
    }
    w_.builtPlaces[p] = DependencyList(std::move(groups));
    return &*w_.builtPlaces[p];
  }

 private:
  Result<const RowList*> rowsBelow(std::uint32_t p, std::uint32_t gi) {
    const auto& pl = w_.places[p];
    const auto slot = pl.groups[gi];
    if (slot >= w_.groupPlaces.size())
      return Fail(
          brokenWalk(fmt::format("place {} leads to group place {} that does not exist", p, slot)));
    if (w_.builtGroups[slot]) return &*w_.builtGroups[slot];
    const auto& gp = w_.groupPlaces[slot];
    const auto& n = w_.nodes[pl.node];
    const auto& g = n.children[gi];
    if (gp.node != pl.node || gp.group != gi || !gp.complete || gp.height > pl.height ||
        gp.kids.size() != g.rows.size()) {
      return Fail(brokenWalk(fmt::format(
          "place {} leads from group {} to group place {}, not a complete one of that group with "
          "a kid per row below it",
          p, gi, slot)));
    }
    std::vector<EntityInfoWithDeps> rows;
    rows.reserve(g.rows.size());
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
      if (auto st = stop_.Step(); !st) return Fail(st.error());
      const auto kid = gp.kids[i];
      const auto& row = g.rows[i];
      if (kid >= w_.places.size() || w_.places[kid].node != row.node ||
          w_.places[kid].height >= gp.height) {
        return Fail(brokenWalk(fmt::format(
            "group place {} leads from row {} to place {}, not one of the row's entity below it",
            slot, i, kid)));
      }
      auto deps = below(kid);
      if (!deps) return Fail(deps.error());
      rows.push_back(EntityInfoWithDeps{w_.nodes[row.node].id, n.id, row.name, row.icon, **deps});
    }
    stats_.treeRows += rows.size();
    w_.builtGroups[slot] = RowList(std::move(rows));
    return &*w_.builtGroups[slot];
  }

  WalkMemo& w_;
  StopCheck& stop_;
  WalkStats& stats_;
};

}  // namespace

Result<std::vector<EntityWithDeps>> treeOf(WalkMemo& memo, const Context& ctx, WalkStats& stats) {
  StopCheck stop(ctx);
  auto top = TreeBuilder(memo, stop, stats).below(memo.rootPlace);
  if (!top) return Fail(top.error());
  return (*top)->groups();
}

}  // namespace depsvc::dependencies_service
