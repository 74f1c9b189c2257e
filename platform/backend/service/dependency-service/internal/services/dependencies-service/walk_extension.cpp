// The pass that extends the tree where it stands, and the end of the walk
// that marks what such passes built complete (dependency_walk.hpp says
// when). Of the walk's invariants, these keep 3 (a place extended is marked
// complete, with its height, once nobody is left to ask about, below the
// root first), 4 (a place met again below itself is a broken walk) and 5
// (an extended place keeps its slot and its key); the depth bound is
// checked over what was extended as a visit checks it over what it builds.

#include <fmt/format.h>

#include <algorithm>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_explorer.hpp"

namespace depsvc::dependencies_service {

using tools::Fail;
using tools::Status;

// Whether the places of the entities in answered (each answered by the
// last pass, with the one place it had while nobody had answered about
// it) can be extended where they are: none of their groups may recur, so
// none is dropped under any visitor, and the places found below them ask
// only about the entity's own type, so the types above them cannot change
// what they hold. Then what they ask about stays empty, and every place
// above them stays right. slots: where each of those places is.
bool canExtend(const WalkMemo& w, const std::vector<std::uint32_t>& answered,
               std::vector<std::uint32_t>& slots) {
  if (w.forgotten) return false;
  for (auto n : answered) {
    const WalkMemo::Node& nd = w.nodes[n];
    if (!nd.answered || !nd.asked.empty()) return false;
    const auto at = w.pending.find(WalkMemo::plainKey(n, WalkMemo::kNone));
    if (at == WalkMemo::kNone) return false;
    slots.push_back(at);
    for (const auto& g : nd.children) {
      if (w.mayRecur(g.type)) return false;
      for (const auto& row : g.rows) {
        const auto& asked = w.nodes[row.node].asked;
        if (asked.size() > 1 || (asked.size() == 1 && asked[0] != nd.type)) return false;
      }
    }
  }
  return true;
}

// Builds the place of each entity in answered in the slot of the place it
// had before (canExtend holds), below no type: its visitors all read it
// alike. A place complete now is kept.
Status Explorer::extend(const std::vector<std::uint32_t>& answered,
                        const std::vector<std::uint32_t>& slots) {
  for (std::size_t i = 0; i < answered.size(); ++i) {
    const auto n = answered[i];
    const auto slot = slots[i];
    if (slot >= w_.places.size()) {
      return Fail(
          brokenWalk(fmt::format("entity {} answered has place {} that does not exist", n, slot)));
    }
    if (w_.places[slot].node != n || !w_.places[slot].groups.empty()) {
      return Fail(brokenWalk(fmt::format(
          "entity {} answered has place {} of entity {} with {} groups before its answer", n, slot,
          w_.places[slot].node, w_.places[slot].groups.size())));
    }
    if (auto st = stop_.Step(); !st) return st;
    ++stats_.placesBuilt;
    WalkMemo::Place pl;
    pl.node = n;
    pl.complete = true;
    // The place stays where it is: it is not another place of the entity.
    extending_ = n;
    auto st = build(n, 0, pl);
    extending_ = WalkMemo::kNone;
    if (!st) return st;
    if (pl.asks != WalkMemo::kNoTypes) {
      return Fail(brokenWalk(
          fmt::format("the place of entity {}, extended in its slot, asks about types", n)));
    }
    w_.places[slot] = std::move(pl);
    // Found by its key alone, as it asks about nothing (lookup).
    if (w_.places[slot].complete) {
      w_.pending.erase(WalkMemo::plainKey(n, WalkMemo::kNone));
      w_.kept.tryEmplace(WalkMemo::plainKey(n, WalkMemo::kNone), slot);
    }
  }
  return {};
}

// Once nobody is left to ask about, every place is complete: those
// extended by later passes are marked so, below the root first, with
// their heights. Fails when one is not, or where the tree is deeper than
// the walk's bound.
Status Explorer::finish() {
  if (w_.pending.empty()) return {};
  // 1 on the way down, 2 done: places form no cycle (invariant 4).
  std::vector<std::uint8_t> placeState(w_.places.size(), 0), groupState(w_.groupPlaces.size(), 0);
  struct Frame {
    std::uint32_t slot;
    bool group;
    std::uint32_t next;
    std::uint32_t depth;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::uint32_t slot, bool group, std::uint32_t depth) -> Status {
    auto& state = group ? groupState : placeState;
    if (slot >= state.size()) {
      return Fail(
          brokenWalk(fmt::format("{} {} does not exist", group ? "group place" : "place", slot)));
    }
    const bool complete = group ? w_.groupPlaces[slot].complete : w_.places[slot].complete;
    const auto height = group ? w_.groupPlaces[slot].height : w_.places[slot].height;
    if (complete || state[slot] == 2) {
      if (depth + height > limits_.MaxDepth) return Fail(tooDeep(limits_.MaxDepth));
      return {};
    }
    if (state[slot] == 1) return Fail(brokenWalk(fmt::format("place {} is below itself", slot)));
    if (depth > limits_.MaxDepth) return Fail(tooDeep(limits_.MaxDepth));
    state[slot] = 1;
    stack.push_back(Frame{slot, group, 0, depth});
    return {};
  };
  if (auto st = enter(w_.rootPlace, false, 0); !st) return st;
  while (!stack.empty()) {
    if (auto st = stop_.Step(); !st) return st;
    Frame& f = stack.back();
    if (f.group) {
      WalkMemo::GroupPlace& gp = w_.groupPlaces[f.slot];
      if (f.next < gp.kids.size()) {
        const auto kid = gp.kids[f.next++];
        if (auto st = enter(kid, false, f.depth + 1); !st) return st;
        continue;
      }
      gp.height = 0;
      gp.complete = true;
      for (auto kid : gp.kids) {
        gp.height = std::max(gp.height, w_.places[kid].height + 1);
        gp.complete = gp.complete && w_.places[kid].complete;
      }
      gp.left.reset();
      groupState[f.slot] = 2;
    } else {
      WalkMemo::Place& pl = w_.places[f.slot];
      if (f.next < pl.groups.size()) {
        const auto gp = pl.groups[f.next++];
        if (gp != WalkMemo::kNone) {
          if (auto st = enter(gp, true, f.depth); !st) return st;
        }
        continue;
      }
      pl.height = 0;
      pl.complete = w_.nodes[pl.node].answered;
      for (auto gp : pl.groups) {
        if (gp == WalkMemo::kNone) continue;
        pl.height = std::max(pl.height, w_.groupPlaces[gp].height);
        pl.complete = pl.complete && w_.groupPlaces[gp].complete;
      }
      placeState[f.slot] = 2;
    }
    stack.pop_back();
  }
  // Nobody looks a place up any more: they stay filed where they are.
  std::uint32_t open = WalkMemo::kNone;
  w_.pending.forEach([&](const WalkMemo::PlaceKey& key, std::uint32_t slot) {
    const bool complete =
        key.group == WalkMemo::kNone ? w_.places[slot].complete : w_.groupPlaces[slot].complete;
    if (!complete) open = key.node;
  });
  if (open != WalkMemo::kNone) {
    return Fail(brokenWalk(
        fmt::format("entity {} has a subtree not complete at the end", w_.nodes[open].id)));
  }
  return {};
}

}  // namespace depsvc::dependencies_service
