#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <span>
#include <utility>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk_memo.hpp"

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

Error tooDeep(std::size_t limit) {
  return Error(
      fmt::format("dependency graph too deep: more than {} levels (the limit of one walk)", limit));
}

Error broken(const std::string& what) {
  return Error("dependency walk internal error: " + what);
}

// One exploration of the tree as far as the answers reach: builds every
// place not kept from an earlier pass and lists the entities it meets that
// nobody has answered about yet. A place that was not complete is built again
// from its last build where the types above agree with it: the subtrees that
// were complete then are still right, and only the others are visited
// again, so a pass costs what is new below the places, not their width.
class explorer {
 public:
  using walk = walkMemo;

  explorer(walk& w, const WalkLimits& limits, const Context& ctx,
           std::vector<std::uint32_t>& asking)
      : w_(w), limits_(limits), ctx_(ctx), asking_(asking), above_(w.names.size(), 0) {
    // The places of the last exploration that are not kept are built again.
    // Those that kept their progress are taken out of the walk whole, by
    // their keys, so that no index of theirs outlives them: their slots are
    // free from now on and hold other places.
    for (auto p : w_.incomplete) {
      const auto& pl = w_.places[p];
      auto& nd = w_.nodes[pl.node];
      if (pl.left) {
        auto pendingAsks = nd.asksPending();
        if (!pendingAsks.empty())
          previousAsks_[pl.node].assign(pendingAsks.begin(), pendingAsks.end());
      }
      nd.asks.resize(nd.keptAsks);
    }
    for (const auto& [key, p] : w_.pending) {
      if (w_.places[p].left) previous_.emplace(key, std::move(w_.places[p]));
    }
    w_.pending.clear();
    for (auto p : w_.incomplete) {
      w_.places[p] = walk::place{};
      w_.freePlaces.push_back(p);
    }
    w_.incomplete.clear();
  }
  explorer(const explorer&) = delete;
  explorer& operator=(const explorer&) = delete;

  // Set when the walk's context ended the exploration.
  bool interrupted = false;

  // The place of node n, reached at depth (the requested entity at 0) below
  // the types counted in above_.
  Result<std::uint32_t> visit(std::uint32_t n, std::uint32_t depth) {
    if (depth > limits_.MaxDepth) return Fail(tooDeep(limits_.MaxDepth));
    const walk::node& seen = w_.nodes[n];
    const std::uint32_t* found = find(n, seen.asksKept(), w_.kept);
    if (found == nullptr) found = find(n, seen.asksPending(), w_.pending);
    if (found != nullptr) {
      if (depth + w_.places[*found].height > limits_.MaxDepth)
        return Fail(tooDeep(limits_.MaxDepth));
      return *found;
    }
    // Building is the work that can grow with the data; the walk's time bound
    // holds here too, not only between passes.
    if (++built_ % 4096 == 0 && ctx_.Done()) {
      interrupted = true;
      return Fail(ctx_.Err().value_or(Error("walk ended")));
    }
    if (w_.livePlaces() >= limits_.MaxSubtrees) return Fail(tooManySubtrees(limits_.MaxSubtrees));
    std::uint32_t p = 0;
    if (!w_.freePlaces.empty()) {
      p = w_.freePlaces.back();
      w_.freePlaces.pop_back();
    } else {
      p = static_cast<std::uint32_t>(w_.places.size());
      w_.places.emplace_back();
    }

    // Nothing below nodes and children changes while exploring, so the
    // references hold; places may move, and are reached by index only.
    walk::node& nd = w_.nodes[n];
    walk::place pl{
        .node = n, .complete = nd.answered, .asks = walk::kNoTypes, .kids = {}, .left = {}};
    if (!nd.answered) {
      if (!nd.asking) {
        nd.asking = true;
        asking_.push_back(n);
      }
    } else if (auto st = build(n, depth, pl); !st) {
      return Fail(st.error());
    }

    nd.addAsks(pl.asks, pl.complete);
    const walk::placeKey key{n, pl.asks, w_.typeSet(answer(w_.typeSets[pl.asks]))};
    if (pl.complete) {
      w_.kept.emplace(key, p);
    } else {
      w_.pending.emplace(key, p);
      w_.incomplete.push_back(p);
    }
    w_.places[p] = std::move(pl);
    return p;
  }

  // The place pl of the answered node n: its kids, visited where the last
  // build left them open or, without a last build to take over, for every
  // row of a group whose type is not above this entity (the others are
  // dropped); then what it asks about, its height, and whether it is complete.
  tools::Status build(std::uint32_t n, std::uint32_t depth, walk::place& pl) {
    const walk::node& nd = w_.nodes[n];
    // A last build is taken over whole: another occurrence that agrees with
    // it is built anew. The rows to visit and those left open are held on
    // stacks shared by the whole exploration: a build uses the top of each
    // and leaves them as it found them.
    const std::size_t visitFrom = visits_.size();
    const std::size_t openFrom = open_.size();
    walk::progress done;
    if (walk::place* lp = previous(n); lp != nullptr) {
      if (auto st = checkTakeOver(n, *lp); !st) return st;
      if (depth + lp->left->doneHeight > limits_.MaxDepth) return Fail(tooDeep(limits_.MaxDepth));
      pl.kids = std::move(lp->kids);
      visits_.insert(visits_.end(), lp->left->open.begin(), lp->left->open.end());
      done.doneAsks = lp->left->doneAsks;
      done.doneHeight = lp->left->doneHeight;
      lp->left.reset();
    } else {
      std::size_t rows = 0;
      for (const auto& g : nd.children) rows += g.rows.size();
      pl.kids.assign(rows, walk::kNone);
      if (visits_.capacity() < visitFrom + rows)
        visits_.reserve(std::max(visitFrom + rows, 2 * visits_.capacity()));
      std::uint32_t at = 0;
      for (const auto& g : nd.children) {
        const bool kept = above_[g.type] == 0;
        for (const auto& row : g.rows) {
          if (kept) visits_.push_back({at, row.node});
          ++at;
        }
      }
    }
    const std::size_t visitTo = visits_.size();
    // The rows below are read with this entity's type counted above them.
    ++above_[nd.type];
    for (std::size_t i = visitFrom; i < visitTo; ++i) {
      const auto v = visits_[i];
      auto kid = visit(v.node, depth + 1);
      if (!kid) {
        --above_[nd.type];
        return Fail(kid.error());
      }
      pl.kids[v.at] = *kid;
      if (!w_.places[*kid].complete) open_.push_back(v);
    }
    --above_[nd.type];
    const std::span<const walk::openRow> visited(visits_.data() + visitFrom, visitTo - visitFrom);
    const std::span<const walk::openRow> open(open_.data() + openFrom, open_.size() - openFrom);
    pl.asks = asks(nd, pl, visited, open, done);
    if (!pl.complete && done.doneHeight > 0) {
      done.open.assign(open.begin(), open.end());
      pl.left = std::make_unique<walk::progress>(std::move(done));
    }
    visits_.resize(visitFrom);
    open_.resize(openFrom);
    return {};
  }

 private:
  // The set of types that the place pl of node nd asks about: the types of
  // its own groups that may recur, and what its kept subtrees ask about but
  // for the entity's own type (below it, that type is always above). Of the
  // subtrees, only those just visited are read: what the complete ones
  // asked before is in done, which takes in those that are complete now.
  // Sets up the place's height and completeness on the way. The sets are
  // sorted, so they merge in linear time; most subtrees of one entity ask
  // the same.
  std::uint32_t asks(const walk::node& nd, walk::place& pl, std::span<const walk::openRow> visited,
                     std::span<const walk::openRow> open, walk::progress& done) {
    // Each set is merged once: many subtrees share one.
    ++stamp_;
    merged_.resize(w_.typeSets.size(), 0);
    auto mergeOnce = [&](std::uint32_t set) {
      if (merged_[set] == stamp_) return;
      merged_[set] = stamp_;
      merge(w_.typeSets[set]);
    };
    sets_ = w_.typeSets[done.doneAsks];
    for (const auto& v : visited) {
      const walk::place& kp = w_.places[pl.kids[v.at]];
      if (kp.complete) {
        done.doneHeight = std::max(done.doneHeight, kp.height + 1);
        mergeOnce(kp.asks);
      }
    }
    done.doneAsks = w_.typeSet(sets_);
    pl.height = done.doneHeight;
    pl.complete = open.empty();
    for (const auto& v : open) {
      const walk::place& kp = w_.places[pl.kids[v.at]];
      pl.height = std::max(pl.height, kp.height + 1);
      mergeOnce(kp.asks);
    }
    if (auto own = std::lower_bound(sets_.begin(), sets_.end(), nd.type);
        own != sets_.end() && *own == nd.type)
      sets_.erase(own);
    groups_.clear();
    for (const auto& g : nd.children) {
      if (w_.mayRecur(g.type)) groups_.push_back(g.type);
    }
    std::sort(groups_.begin(), groups_.end());
    merge(groups_);
    return w_.typeSet(sets_);
  }
  // sets_ becomes its union with the sorted set more.
  void merge(const std::vector<std::uint32_t>& more) {
    if (std::includes(sets_.begin(), sets_.end(), more.begin(), more.end())) return;
    union_.clear();
    std::set_union(sets_.begin(), sets_.end(), more.begin(), more.end(),
                   std::back_inserter(union_));
    sets_.swap(union_);
  }

  // A place of node n among places, which are keyed by the sets of types in
  // asks: one that has the same of the types it asks about above it as the
  // entity being visited, or none.
  template <typename Map>
  typename Map::mapped_type* find(std::uint32_t n, std::span<const std::uint32_t> asks,
                                  Map& places) const {
    for (auto a : asks) {
      const auto answerId = w_.findTypeSet(answer(w_.typeSets[a]));
      if (answerId == walk::kNone) continue;
      auto it = places.find(walk::placeKey{n, a, answerId});
      if (it != places.end()) return &it->second;
    }
    return nullptr;
  }
  // A last build taken over must be of the entity visited, with a kid per
  // row, and leave open only rows it has.
  tools::Status checkTakeOver(std::uint32_t n, const walk::place& last) const {
    const auto rows = w_.rowsOf(n);
    if (last.node != n || last.kids.size() != rows) {
      return Fail(
          broken(fmt::format("the last build of entity {} is of entity {} with {} kids for {} rows",
                             n, last.node, last.kids.size(), rows)));
    }
    for (const auto& v : last.left->open) {
      if (v.at >= rows)
        return Fail(broken(
            fmt::format("the last build of entity {} leaves row {} of {} open", n, v.at, rows)));
    }
    return {};
  }
  // The last build of a place of node n that agrees with the types above the
  // entity being visited and read the entity's answer, if nobody has taken
  // it over yet, or none.
  walk::place* previous(std::uint32_t n) {
    auto it = previousAsks_.find(n);
    if (it == previousAsks_.end()) return nullptr;
    walk::place* last = find(n, it->second, previous_);
    return last != nullptr && last->left ? last : nullptr;
  }
  // Which of the types asked about are above the entity being visited (in a
  // buffer reused by every look-up).
  const std::vector<std::uint32_t>& answer(const std::vector<std::uint32_t>& asks) const {
    answer_.clear();
    for (auto t : asks) {
      if (above_[t] > 0) answer_.push_back(t);
    }
    return answer_;
  }

  walk& w_;
  const WalkLimits& limits_;
  const Context& ctx_;
  std::vector<std::uint32_t>& asking_;
  std::vector<std::uint32_t> above_;  // per type id: entities of that type on the way down
  mutable std::vector<std::uint32_t> answer_;
  std::size_t built_ = 0;
  // The places that were not complete after the last pass, by their keys
  // and by entity, and the sets of types they ask about.
  std::unordered_map<walk::placeKey, walk::place, walk::placeKeyHash> previous_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> previousAsks_;
  // Buffers reused by every place built.
  std::vector<std::uint32_t> sets_, union_, groups_;
  // The rows each build on the way down visits, and those it leaves open.
  std::vector<walk::openRow> visits_, open_;
  // Per set of types: the last build that merged it.
  std::vector<std::uint32_t> merged_;
  std::uint32_t stamp_ = 0;
};

// Phase 2: the groups below place p, each row carrying the groups below its
// own place, built once per place and shared by every way to it. Every read
// of the memo is checked against the invariants, so a memo that disagrees
// with itself gives an error, never a wrong tree or a read out of bounds.
Result<const DependencyList*> treeBelow(walkMemo& w, std::uint32_t p) {
  if (p >= w.places.size()) return Fail(broken(fmt::format("place {} does not exist", p)));
  if (w.built.size() < w.places.size()) w.built.resize(w.places.size());
  if (w.built[p]) return &*w.built[p];
  const auto& pl = w.places[p];
  if (!pl.complete || pl.node >= w.nodes.size() || !w.nodes[pl.node].answered ||
      pl.height > w.places.size()) {
    return Fail(broken(fmt::format("place {} of the tree is not complete", p)));
  }
  const auto& n = w.nodes[pl.node];
  if (const auto rows = w.rowsOf(pl.node); pl.kids.size() != rows) {
    return Fail(broken(fmt::format("place {} holds {} kids for the {} rows of its entity", p,
                                   pl.kids.size(), rows)));
  }
  std::vector<EntityWithDeps> groups;
  std::size_t k = 0;
  for (const auto& g : n.children) {
    if (g.rows.empty()) continue;
    const auto kids = std::span(pl.kids).subspan(k, g.rows.size());
    k += g.rows.size();
    // Groups of a type already met higher up are dropped (the requested
    // entity's own groups never are: nothing stands above it).
    const bool dropped = kids.front() == walkMemo::kNone;
    EntityWithDeps group{w.names[g.type], w.names[g.action], {}, {}};
    if (!dropped) group.Rows.reserve(g.rows.size());
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
      const auto kid = kids[i];
      if ((kid == walkMemo::kNone) != dropped)
        return Fail(broken(fmt::format("place {} drops part of a group", p)));
      if (dropped) continue;
      const auto& row = g.rows[i];
      if (kid >= w.places.size() || w.places[kid].node != row.node ||
          w.places[kid].height >= pl.height) {
        return Fail(broken(fmt::format(
            "place {} leads from row {} to place {}, not one of the row's entity below it", p,
            k - g.rows.size() + i, kid)));
      }
      auto below = treeBelow(w, kid);
      if (!below) return below;
      group.Rows.push_back(
          EntityInfoWithDeps{w.nodes[row.node].id, n.id, row.name, row.icon, **below});
    }
    if (!dropped) groups.push_back(std::move(group));
  }
  w.built[p] = DependencyList(std::move(groups));
  return &*w.built[p];
}

}  // namespace

dependencyWalk::dependencyWalk(const EntityType& entity_type, const ActionType& action_type,
                               std::uint64_t id, const WalkLimits& limits)
    : memo_(std::make_unique<walkMemo>()), limits_(limits) {
  memo_->root = memo_->nodeOf(memo_->name(entity_type), memo_->name(action_type), id);
}
dependencyWalk::~dependencyWalk() = default;
dependencyWalk::dependencyWalk(dependencyWalk&&) noexcept = default;
dependencyWalk& dependencyWalk::operator=(dependencyWalk&&) noexcept = default;

Result<layer> dependencyWalk::Explore(const Context& ctx) {
  auto& w = *memo_;
  // Everybody the tree reaches through answered entities, as far as is
  // known; those not answered yet are asked about next.
  asking_.clear();
  explorer explore(w, limits_, ctx, asking_);
  auto top = explore.visit(w.root, 0);
  interrupted_ = explore.interrupted;
  if (!top) return Fail(top.error());
  w.rootPlace = *top;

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

Status dependencyWalk::Answer(layer& next, bool keep) {
  auto& w = *memo_;
  for (auto& g : next.entities) {
    const std::uint32_t type = w.name(g.entityType);
    const std::uint32_t action = w.name(g.actionType);
    for (auto& e : g.entities) {
      const auto pt = w.findName(e.parentEntityType);
      const auto pa = w.findName(e.parentActionType);
      if (pt == walkMemo::kNone || pa == walkMemo::kNone) continue;
      const auto parent = w.findNode(pt, pa, e.parentId);
      if (parent == walkMemo::kNone || !w.nodes[parent].asking) continue;
      const auto child = w.nodeOf(type, action, e.id);
      // Each entity counts once, however often and below whomever it is
      // reported.
      if (w.nodes.size() > limits_.MaxEntities) return Fail(tooLarge(limits_.MaxEntities));
      auto& children = w.nodes[parent].children;
      auto it = std::find_if(children.begin(), children.end(), [&](const walkMemo::childGroup& c) {
        return c.type == type && c.action == action;
      });
      if (it == children.end()) {
        it = children.insert(children.end(), walkMemo::childGroup{type, action, {}});
        w.addTypeEdge(w.nodes[parent].type, type);
      }
      if (keep) {
        it->rows.push_back(walkMemo::childRow{child, e.name, e.icon});
      } else {
        it->rows.push_back(walkMemo::childRow{child, std::move(e.name), std::move(e.icon)});
      }
    }
  }
  for (auto n : asking_) {
    auto& nd = w.nodes[n];
    nd.asking = false;
    nd.answered = true;
    std::stable_sort(nd.children.begin(), nd.children.end(),
                     [&](const walkMemo::childGroup& a, const walkMemo::childGroup& b) {
                       return w.names[a.type] < w.names[b.type];
                     });
  }
  asking_.clear();
  if (w.typesChanged && w.markRecurring()) w.forgetKept();
  return {};
}

Result<std::vector<EntityWithDeps>> dependencyWalk::Tree() {
  return treeOf(*memo_);
}

Result<std::vector<EntityWithDeps>> treeOf(walkMemo& memo) {
  auto top = treeBelow(memo, memo.rootPlace);
  if (!top) return Fail(top.error());
  return (*top)->groups();
}

}  // namespace depsvc::dependencies_service
