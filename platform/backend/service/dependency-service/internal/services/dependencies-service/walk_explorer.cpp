// The exploration of a dependency walk: the places met on the way down,
// found in one look-up or built, and filed where the next visits find them
// (dependency_walk.hpp states the invariants kept here).

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_explorer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

namespace depsvc::dependencies_service {

using tools::Fail;
using tools::Result;
using tools::Status;

Explorer::Explorer(WalkMemo& w, const WalkLimits& limits, StopCheck& stop,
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
    if (gp.left) previousAt_.emplace(at, WalkMemo::PlaceKey{gp.node, gp.group, gp.asks, gp.answer});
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

// The place of node n, reached at depth (the requested entity at 0) below
// the types counted in above_.
Result<std::uint32_t> Explorer::visit(std::uint32_t n, std::uint32_t depth) {
  if (depth > limits_.MaxDepth) return Fail(tooDeep(limits_.MaxDepth));
  if (auto st = stop_.Step(); !st) return Fail(st.error());
  ++stats_.visits;
  const WalkMemo::LookupKey at{n, WalkMemo::kNone, project(w_.nodes[n].asked)};
  if (auto found = lookup(at, w_.nodes[n].live)) {
    if (depth + w_.places[*found].height > limits_.MaxDepth) return Fail(tooDeep(limits_.MaxDepth));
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
  return file(WalkMemo::PlaceKey{n, WalkMemo::kNone, pl.asks, pl.answer}, std::move(pl), nd.asked);
}

// The place pl of the answered node n: a group place for every group whose
// type is not above this entity (the others are dropped), then what it
// asks about, its height, and whether it is complete.
Status Explorer::build(std::uint32_t n, std::uint32_t depth, WalkMemo::Place& pl) {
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
Result<std::uint32_t> Explorer::visitGroup(std::uint32_t n, std::uint32_t gi, std::uint32_t depth) {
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
void Explorer::groupAsks(WalkMemo::GroupPlace& gp, std::vector<std::uint32_t>& rows,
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
std::uint32_t Explorer::placeAsks(const WalkMemo::Node& nd, WalkMemo::Place& pl) {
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
Result<std::uint32_t> Explorer::file(const WalkMemo::PlaceKey& key, Built built,
                                     std::vector<std::uint32_t>& asked) {
  const bool isPlace = key.group == WalkMemo::kNone;
  std::uint32_t slot = WalkMemo::kNone;
  bool complete = built.complete;
  // An entity (or group) of which nothing is held has nothing filed.
  const auto held = isPlace ? w_.nodes[key.node].live : w_.nodes[key.node].children[key.group].live;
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
    slot =
        isPlace ? allocate(w_.places, w_.freePlaces) : allocate(w_.groupPlaces, w_.freeGroupPlaces);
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
std::uint32_t Explorer::allocate(std::vector<T>& slots, std::vector<std::uint32_t>& free) {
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
std::optional<std::uint32_t> Explorer::lookup(const WalkMemo::LookupKey& at,
                                              std::uint32_t held) const {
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
WalkMemo::GroupPlace* Explorer::previous(const WalkMemo::LookupKey& at) {
  auto it = previousAt_.find(at);
  if (it == previousAt_.end()) return nullptr;
  auto last = previous_.find(it->second);
  return last != previous_.end() && last->second.left ? &last->second : nullptr;
}

// A last build taken over must be of the group visited, with a kid per
// row, and leave open only rows it has.
Status Explorer::checkTakeOver(std::uint32_t n, std::uint32_t gi,
                               const WalkMemo::GroupPlace& last) const {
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

std::uint32_t Explorer::project(const std::vector<std::uint32_t>& types) {
  answer_.clear();
  for (auto t : types) {
    if (above_[t] > 0) answer_.push_back(t);
  }
  return w_.typeSet(answer_);
}

// asked becomes its union with the set.
void Explorer::widen(std::vector<std::uint32_t>& asked, std::uint32_t set) {
  const auto& more = w_.typeSets[set];
  if (std::includes(asked.begin(), asked.end(), more.begin(), more.end())) return;
  union_.clear();
  std::set_union(asked.begin(), asked.end(), more.begin(), more.end(), std::back_inserter(union_));
  asked = union_;
}

// sets_ starts as the set first and grows by merges; each set is merged
// once, as many subtrees share one.
void Explorer::beginSets(std::uint32_t first) {
  ++stamp_;
  merged_.resize(w_.typeSets.size(), 0);
  sets_ = w_.typeSets[first];
  merged_[first] = stamp_;
}

void Explorer::mergeOnce(std::uint32_t set) {
  if (set >= merged_.size()) merged_.resize(w_.typeSets.size(), 0);
  if (merged_[set] == stamp_) return;
  merged_[set] = stamp_;
  merge(w_.typeSets[set]);
}

// sets_ becomes its union with the sorted set more.
void Explorer::merge(const std::vector<std::uint32_t>& more) {
  if (std::includes(sets_.begin(), sets_.end(), more.begin(), more.end())) return;
  union_.clear();
  std::set_union(sets_.begin(), sets_.end(), more.begin(), more.end(), std::back_inserter(union_));
  sets_.swap(union_);
}

}  // namespace depsvc::dependencies_service
