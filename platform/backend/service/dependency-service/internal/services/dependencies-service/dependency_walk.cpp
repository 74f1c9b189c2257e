#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_tree.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk_memo.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"

namespace depsvc::dependencies_service {

using tools::Context;
using tools::Error;
using tools::Fail;
using tools::Result;
using tools::Status;

namespace {

Error tooLarge(std::size_t limit) {
  return Error(fmt::format(
      "dependency graph too large: more than {} distinct entities (the limit of one walk)", limit));
}

Error tooManySubtrees(std::size_t limit) {
  return Error(fmt::format(
      "dependency graph too large: more than {} distinct subtrees in its tree (the limit of one "
      "walk)",
      limit));
}

Error tooManyRepeats(std::size_t limit) {
  return Error(fmt::format(
      "dependency graph too large: more than {} rows built again for other subtrees of the same "
      "entities (the limit of one walk)",
      limit));
}

Error tooDeep(std::size_t limit) {
  return Error(
      fmt::format("dependency graph too deep: more than {} levels (the limit of one walk)", limit));
}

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

// One exploration: from the root, as far as the answers reach, or from the
// places of the entities the last pass answered (extend). From the root, it
// builds every place not kept and lists the entities it meets that nobody
// has answered about yet; a group place that was not complete is built again
// from its last build where the types above agree with it: the subtrees that
// were complete then are still right, and only the others are visited again.
// Extending, it builds only the places of the entities just answered, in the
// slots they had, so a pass costs what it adds.
class Explorer {
 public:
  Explorer(WalkMemo& w, const WalkLimits& limits, StopCheck& stop,
           std::vector<std::uint32_t>& asking, WalkStats& stats, bool fromRoot)
      : w_(w),
        limits_(limits),
        stop_(stop),
        asking_(asking),
        stats_(stats),
        above_(w.names.size(), 0) {
    if (!fromRoot) return;
    // The group places of the last exploration that kept their progress are
    // taken out of the walk whole, by their keys, so that no index of theirs
    // outlives them: their slots are free from now on and hold other places.
    w_.pendingLookups.forEach([&](const WalkMemo::LookupKey& at, std::uint32_t slot) {
      if (at.group == WalkMemo::kNone) return;
      const auto& gp = w_.groupPlaces[slot];
      if (gp.left)
        previousAt_.emplace(at, WalkMemo::PlaceKey{gp.node, gp.group, gp.asks, gp.answer});
    });
    w_.pending.forEach([&](const WalkMemo::PlaceKey& key, std::uint32_t slot) {
      if (key.group == WalkMemo::kNone || !w_.groupPlaces[slot].left) return;
      // One that asks about nothing is found by its key alone (lookup).
      if (key == WalkMemo::plainKey(key.node, key.group))
        previousAt_.emplace(WalkMemo::LookupKey{key.node, key.group, WalkMemo::kNoTypes}, key);
      previous_.emplace(key, std::move(w_.groupPlaces[slot]));
    });
    w_.freePending();
    w_.forgotten = false;
  }
  Explorer(const Explorer&) = delete;
  Explorer& operator=(const Explorer&) = delete;

  // Builds the place of each entity in answered in the slot of the place it
  // had before (canExtend holds), below no type: its visitors all read it
  // alike. A place complete now is kept.
  Status extend(const std::vector<std::uint32_t>& answered,
                const std::vector<std::uint32_t>& slots) {
    for (std::size_t i = 0; i < answered.size(); ++i) {
      const auto n = answered[i];
      const auto slot = slots[i];
      if (slot >= w_.places.size()) {
        return Fail(brokenWalk(
            fmt::format("entity {} answered has place {} that does not exist", n, slot)));
      }
      if (w_.places[slot].node != n || !w_.places[slot].groups.empty()) {
        return Fail(brokenWalk(fmt::format(
            "entity {} answered has place {} of entity {} with {} groups before its answer", n,
            slot, w_.places[slot].node, w_.places[slot].groups.size())));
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
  Status finish() {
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

  // The place of node n, reached at depth (the requested entity at 0) below
  // the types counted in above_.
  Result<std::uint32_t> visit(std::uint32_t n, std::uint32_t depth) {
    if (depth > limits_.MaxDepth) return Fail(tooDeep(limits_.MaxDepth));
    if (auto st = stop_.Step(); !st) return Fail(st.error());
    ++stats_.visits;
    const WalkMemo::LookupKey at{n, WalkMemo::kNone, project(w_.nodes[n].asked)};
    if (auto found = lookup(at, w_.nodes[n].live)) {
      if (depth + w_.places[*found].height > limits_.MaxDepth)
        return Fail(tooDeep(limits_.MaxDepth));
      return *found;
    }
    ++stats_.placesBuilt;
    // Nothing below nodes and children changes while exploring, so the
    // references hold; places may move, and are reached by index only.
    WalkMemo::Node& nd = w_.nodes[n];
    WalkMemo::Place pl;
    pl.node = n;
    pl.complete = nd.answered;
    if (!nd.answered) {
      if (!nd.asking) {
        nd.asking = true;
        asking_.push_back(n);
      }
    } else if (auto st = build(n, depth, pl); !st) {
      return Fail(st.error());
    }
    pl.answer = answerOf(pl.asks);
    return file(WalkMemo::PlaceKey{n, WalkMemo::kNone, pl.asks, pl.answer}, std::move(pl),
                nd.asked);
  }

 private:
  // Stands for a group that is visited, until its group place is known.
  static constexpr std::uint32_t kVisit = WalkMemo::kNone - 1;

  // The place pl of the answered node n: a group place for every group whose
  // type is not above this entity (the others are dropped), then what it
  // asks about, its height, and whether it is complete.
  Status build(std::uint32_t n, std::uint32_t depth, WalkMemo::Place& pl) {
    WalkMemo::Node& nd = w_.nodes[n];
    if (nd.live > (n == extending_ ? 1u : 0u)) {
      pl.repeated = static_cast<std::uint32_t>(nd.children.size());
      repeated(pl.repeated);
    }
    pl.groups.resize(nd.children.size());
    for (std::size_t gi = 0; gi < nd.children.size(); ++gi)
      pl.groups[gi] = above_[nd.children[gi].type] > 0 ? WalkMemo::kNone : kVisit;
    // The rows below are read with this entity's type counted above them.
    ++above_[nd.type];
    for (std::uint32_t gi = 0; gi < nd.children.size(); ++gi) {
      if (pl.groups[gi] == WalkMemo::kNone) continue;
      auto gp = visitGroup(n, gi, depth);
      if (!gp) {
        --above_[nd.type];
        return Fail(gp.error());
      }
      pl.groups[gi] = *gp;
    }
    --above_[nd.type];
    pl.asks = placeAsks(nd, pl);
    return {};
  }

  // The group place of group gi of the answered node n, whose type is
  // counted in above_ already.
  Result<std::uint32_t> visitGroup(std::uint32_t n, std::uint32_t gi, std::uint32_t depth) {
    WalkMemo::ChildGroup& g = w_.nodes[n].children[gi];
    const WalkMemo::LookupKey at{n, gi, project(g.asked)};
    if (auto found = lookup(at, g.live)) {
      if (depth + w_.groupPlaces[*found].height > limits_.MaxDepth)
        return Fail(tooDeep(limits_.MaxDepth));
      return *found;
    }
    ++stats_.groupsBuilt;
    WalkMemo::GroupPlace gp;
    gp.node = n;
    gp.group = gi;
    WalkMemo::Progress done;
    // The rows visited: those the last build left open, or all.
    std::vector<std::uint32_t> rows;
    WalkMemo::GroupPlace* last = previous(at);
    if (last != nullptr) {
      if (auto st = checkTakeOver(n, gi, *last); !st) return Fail(st.error());
      if (depth + last->left->doneHeight > limits_.MaxDepth) return Fail(tooDeep(limits_.MaxDepth));
      gp.kids = std::move(last->kids);
      rows = std::move(last->left->open);
      done.doneAsks = last->left->doneAsks;
      done.doneHeight = last->left->doneHeight;
      last->left.reset();
    } else {
      if (g.live > 0) {
        gp.repeated = static_cast<std::uint32_t>(g.rows.size());
        repeated(gp.repeated);
      }
      gp.kids.assign(g.rows.size(), WalkMemo::kNone);
      rows.resize(g.rows.size());
      for (std::uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
    }
    stats_.rowsVisited += rows.size();
    for (auto r : rows) {
      auto kid = visit(g.rows[r].node, depth + 1);
      if (!kid) return Fail(kid.error());
      gp.kids[r] = *kid;
    }
    groupAsks(gp, rows, done);
    gp.answer = answerOf(gp.asks);
    return file(WalkMemo::PlaceKey{n, gi, gp.asks, gp.answer}, std::move(gp), g.asked);
  }

  // What the group place gp asks about, from the rows just visited and what
  // its complete rows asked before (in done, which takes in those that are
  // complete now); its height, whether it is complete, and its progress.
  void groupAsks(WalkMemo::GroupPlace& gp, std::vector<std::uint32_t>& rows,
                 WalkMemo::Progress& done) {
    beginSets(done.doneAsks);
    std::size_t open = 0;
    for (auto r : rows) {
      const WalkMemo::Place& kp = w_.places[gp.kids[r]];
      if (kp.complete) {
        done.doneHeight = std::max(done.doneHeight, kp.height + 1);
        mergeOnce(kp.asks);
      } else {
        rows[open++] = r;
      }
    }
    rows.resize(open);
    done.doneAsks = w_.typeSet(sets_);
    gp.height = done.doneHeight;
    gp.complete = rows.empty();
    for (auto r : rows) {
      const WalkMemo::Place& kp = w_.places[gp.kids[r]];
      gp.height = std::max(gp.height, kp.height + 1);
      mergeOnce(kp.asks);
    }
    gp.asks = w_.typeSet(sets_);
    if (!gp.complete && done.doneHeight > 0) {
      done.open = std::move(rows);
      gp.left = std::make_unique<WalkMemo::Progress>(std::move(done));
    }
  }

  // The set of types that the place pl of node nd asks about: the types of
  // its own groups that may recur, and what its group places ask about but
  // for the entity's own type (below it, that type is always above). Sets
  // up the place's height and completeness on the way.
  std::uint32_t placeAsks(const WalkMemo::Node& nd, WalkMemo::Place& pl) {
    beginSets(WalkMemo::kNoTypes);
    for (auto slot : pl.groups) {
      if (slot == WalkMemo::kNone) continue;
      const auto& gp = w_.groupPlaces[slot];
      pl.height = std::max(pl.height, gp.height);
      pl.complete = pl.complete && gp.complete;
      mergeOnce(gp.asks);
    }
    if (auto own = std::lower_bound(sets_.begin(), sets_.end(), nd.type);
        own != sets_.end() && *own == nd.type)
      sets_.erase(own);
    groups_.clear();
    for (const auto& g : nd.children) {
      if (w_.mayRecur(g.type)) groups_.push_back(g.type);
    }
    std::sort(groups_.begin(), groups_.end());
    groups_.erase(std::unique(groups_.begin(), groups_.end()), groups_.end());
    merge(groups_);
    return w_.typeSet(sets_);
  }

  // Files a place (key.group kNone) or group place built under the types in
  // above_: the one with its key if there is one already, else it, in the
  // slot it gets. Then visits with the same of the types that the entity's
  // (or group's) places ask about above them find it in one look-up.
  template <typename Built>
  Result<std::uint32_t> file(const WalkMemo::PlaceKey& key, Built built,
                             std::vector<std::uint32_t>& asked) {
    const bool isPlace = key.group == WalkMemo::kNone;
    std::uint32_t slot = WalkMemo::kNone;
    bool complete = built.complete;
    // An entity (or group) of which nothing is held has nothing filed.
    const auto held =
        isPlace ? w_.nodes[key.node].live : w_.nodes[key.node].children[key.group].live;
    if (held == 0) {
    } else if (slot = w_.kept.find(key); slot == WalkMemo::kNone) {
      slot = w_.pending.find(key);
    }
    if (slot != WalkMemo::kNone) {
      const bool was = isPlace ? w_.places[slot].complete : w_.groupPlaces[slot].complete;
      if (was != complete) {
        return Fail(brokenWalk(fmt::format("entity {} has two subtrees of one key, one complete",
                                           w_.nodes[key.node].id)));
      }
    } else {
      if (isPlace && w_.livePlaces() >= limits_.MaxSubtrees)
        return Fail(tooManySubtrees(limits_.MaxSubtrees));
      slot = isPlace ? allocate(w_.places, w_.freePlaces)
                     : allocate(w_.groupPlaces, w_.freeGroupPlaces);
      w_.repeatedRows += built.repeated;
      if (w_.repeatedRows > limits_.MaxRepeatedRows)
        return Fail(tooManyRepeats(limits_.MaxRepeatedRows));
      if constexpr (std::is_same_v<Built, WalkMemo::Place>) {
        ++w_.nodes[key.node].live;
        w_.places[slot] = std::move(built);
      } else {
        ++w_.nodes[key.node].children[key.group].live;
        w_.groupPlaces[slot] = std::move(built);
      }
      (complete ? w_.kept : w_.pending).tryEmplace(key, slot);
    }
    widen(asked, key.asks);
    const WalkMemo::LookupKey at{key.node, key.group, project(asked)};
    // One that asks about nothing, found where nothing asked about is
    // above, is found by its key alone (lookup).
    if (at.above != WalkMemo::kNoTypes || key != WalkMemo::plainKey(key.node, key.group))
      (complete ? w_.keptLookups : w_.pendingLookups).tryEmplace(at, slot);
    return slot;
  }

  template <typename T>
  static std::uint32_t allocate(std::vector<T>& slots, std::vector<std::uint32_t>& free) {
    if (!free.empty()) {
      const auto slot = free.back();
      free.pop_back();
      return slot;
    }
    slots.emplace_back();
    return static_cast<std::uint32_t>(slots.size() - 1);
  }

  // Where a visit finds a place or group place of an entity (or group) of
  // which held ones are held now: nothing when none is. Where none of the
  // types asked about is above, one that asks about nothing is right, and
  // it is found by its key, not filed where visits find it too: most data
  // have no other.
  std::optional<std::uint32_t> lookup(const WalkMemo::LookupKey& at, std::uint32_t held) const {
    if (held == 0) return std::nullopt;
    if (at.above == WalkMemo::kNoTypes) {
      const auto plain = WalkMemo::plainKey(at.node, at.group);
      if (auto slot = w_.kept.find(plain); slot != WalkMemo::kNone) return slot;
      if (auto slot = w_.pending.find(plain); slot != WalkMemo::kNone) return slot;
    }
    if (auto slot = w_.keptLookups.find(at); slot != WalkMemo::kNone) return slot;
    if (auto slot = w_.pendingLookups.find(at); slot != WalkMemo::kNone) return slot;
    return std::nullopt;
  }

  // The last build of a group place that visits with the same types above
  // found, if nobody has taken it over yet, or none.
  WalkMemo::GroupPlace* previous(const WalkMemo::LookupKey& at) {
    auto it = previousAt_.find(at);
    if (it == previousAt_.end()) return nullptr;
    auto last = previous_.find(it->second);
    return last != previous_.end() && last->second.left ? &last->second : nullptr;
  }

  // A last build taken over must be of the group visited, with a kid per
  // row, and leave open only rows it has.
  Status checkTakeOver(std::uint32_t n, std::uint32_t gi, const WalkMemo::GroupPlace& last) const {
    const auto rows = w_.nodes[n].children[gi].rows.size();
    if (last.node != n || last.group != gi || last.kids.size() != rows) {
      return Fail(brokenWalk(fmt::format(
          "the last build of group {} of entity {} is of group {} of entity {} with {} kids for "
          "{} rows",
          gi, n, last.group, last.node, last.kids.size(), rows)));
    }
    for (auto r : last.left->open) {
      if (r >= rows)
        return Fail(
            brokenWalk(fmt::format("the last build of group {} of entity {} leaves row {} of "
                                   "{} open",
                                   gi, n, r, rows)));
    }
    return {};
  }

  // Counts rows (or groups) built again for another subtree of the same
  // entity, for the walk's figures: what this costs in time is the time
  // bound's to stop; what is held again is counted when it is filed.
  void repeated(std::size_t rows) { stats_.repeatedRows += rows; }

  // Which of the types are above the entity being visited, as a set.
  std::uint32_t answerOf(std::uint32_t set) { return project(w_.typeSets[set]); }
  std::uint32_t project(const std::vector<std::uint32_t>& types) {
    answer_.clear();
    for (auto t : types) {
      if (above_[t] > 0) answer_.push_back(t);
    }
    return w_.typeSet(answer_);
  }
  // asked becomes its union with the set.
  void widen(std::vector<std::uint32_t>& asked, std::uint32_t set) {
    const auto& more = w_.typeSets[set];
    if (std::includes(asked.begin(), asked.end(), more.begin(), more.end())) return;
    union_.clear();
    std::set_union(asked.begin(), asked.end(), more.begin(), more.end(),
                   std::back_inserter(union_));
    asked = union_;
  }

  // sets_ starts as the set first and grows by merges; each set is merged
  // once, as many subtrees share one.
  void beginSets(std::uint32_t first) {
    ++stamp_;
    merged_.resize(w_.typeSets.size(), 0);
    sets_ = w_.typeSets[first];
    merged_[first] = stamp_;
  }
  void mergeOnce(std::uint32_t set) {
    if (set >= merged_.size()) merged_.resize(w_.typeSets.size(), 0);
    if (merged_[set] == stamp_) return;
    merged_[set] = stamp_;
    merge(w_.typeSets[set]);
  }
  // sets_ becomes its union with the sorted set more.
  void merge(const std::vector<std::uint32_t>& more) {
    if (std::includes(sets_.begin(), sets_.end(), more.begin(), more.end())) return;
    union_.clear();
    std::set_union(sets_.begin(), sets_.end(), more.begin(), more.end(),
                   std::back_inserter(union_));
    sets_.swap(union_);
  }

  WalkMemo& w_;
  const WalkLimits& limits_;
  StopCheck& stop_;
  std::vector<std::uint32_t>& asking_;
  WalkStats& stats_;
  std::vector<std::uint32_t> above_;           // per type id: entities of that type on the way down
  std::uint32_t extending_ = WalkMemo::kNone;  // the entity whose place is extended in its slot
  // The group places that were not complete after the last pass, by their
  // keys and where visits found them.
  std::unordered_map<WalkMemo::PlaceKey, WalkMemo::GroupPlace, WalkMemo::KeyHash> previous_;
  std::unordered_map<WalkMemo::LookupKey, WalkMemo::PlaceKey, WalkMemo::KeyHash> previousAt_;
  // Buffers reused by every place built.
  std::vector<std::uint32_t> answer_, sets_, union_, groups_;
  // Per set of types: the last build that merged it.
  std::vector<std::uint32_t> merged_;
  std::uint32_t stamp_ = 0;
};

}  // namespace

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
