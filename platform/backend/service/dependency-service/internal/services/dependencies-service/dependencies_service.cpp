#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependencies_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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

// What one walk knows. Entities are nodes, one per (entity type, action type,
// id), each holding what the two services answered about it: what they say
// about an entity cannot change within one walk, so nobody is asked twice and
// no answer is held twice.
//
// The tree below an occurrence of an entity depends on the way down to it
// only through the pruning by type: below it, a group is dropped when its
// type is among the types above the entity it hangs from. The types met
// inside the subtree are the subtree's own; of the types above the
// occurrence, only those that some pruning inside it asks about can make a
// difference. So a subtree is built once per entity and answer to "which of
// the types I ask about are above me", and every occurrence with the same
// answer shares it, however different the rest of its way down. A place is
// such a subtree: its entity, the types it asks about and the places of the
// rows it keeps. The types above grow at least every second step down, so
// every way down ends, and a place is only kept once the places below it
// are, so they form no cycle even when the data do.
//
// A place is kept for the whole walk once everybody in it has been answered
// (it is complete); one that still reaches an entity nobody has answered
// about yet is built again after the next pass, when more is known.
//
// A type can only be above an entity and below it too when the data lead
// from an entity of that type to another one of the same type, that is, when
// the type lies on a cycle of the graph of types (an edge from the type of
// each answered entity to the type of each of its groups). Only those types
// are asked about; in most data there are none, and every entity has one
// place. A pass that puts a new type on a cycle makes the places built
// without it wrong, so they are all built again.
struct Service::walk {
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct childRow {
    std::uint32_t node;
    std::string name;
    std::optional<std::string> icon;
  };
  struct childGroup {
    std::uint32_t type;
    std::uint32_t action;
    std::vector<childRow> rows;
  };
  struct node {
    std::uint32_t type;
    std::uint32_t action;
    std::uint64_t id;
    bool answered = false;
    bool asking = false;
    std::vector<childGroup> children;  // sorted by entity type once answered
    // The sets of types that its places ask about, nearly always one: first
    // the keptAsks of its kept places, then those of the places built in the
    // latest exploration that are not kept (dropped when the next one
    // starts).
    boost::container::small_vector<std::uint32_t, 1> asks;
    std::uint32_t keptAsks = 0;

    std::span<const std::uint32_t> asksKept() const { return {asks.data(), keptAsks}; }
    std::span<const std::uint32_t> asksPending() const {
      return {asks.data() + keptAsks, asks.size() - keptAsks};
    }
    void addAsks(std::uint32_t set, bool kept) {
      const auto sets = kept ? asksKept() : asksPending();
      if (std::find(sets.begin(), sets.end(), set) != sets.end()) return;
      if (kept) {
        asks.insert(asks.begin() + keptAsks++, set);
      } else {
        asks.push_back(set);
      }
    }
  };
  // A row of a node by its place among the node's rows, and its entity.
  struct openRow {
    std::uint32_t at;
    std::uint32_t node;
  };
  // How far a place that is not complete got, once its entity was
  // answered: the rows whose subtrees are not complete, and what the
  // complete ones ask about and their height.
  struct progress {
    std::vector<openRow> open;
    std::uint32_t doneAsks = 0;
    std::uint32_t doneHeight = 0;
  };
  struct place {
    std::uint32_t node = 0;
    std::uint32_t height = 0;  // levels of the subtree below the entity
    bool complete = false;
    std::uint32_t asks = 0;           // the set of types it asks about
    std::vector<std::uint32_t> kids;  // one per row of the node; kNone in a dropped group
    // How far it got, while that saves work: none once complete, before the
    // entity is answered, or while none of the subtrees below it is complete.
    std::unique_ptr<progress> left;
  };
  // A place by its entity, the set of types it asks about and the set of
  // those that are above it.
  struct placeKey {
    std::uint32_t node, asks, answer;
    friend bool operator==(const placeKey&, const placeKey&) = default;
  };
  struct placeKeyHash {
    std::size_t operator()(const placeKey& k) const {
      return std::hash<std::uint64_t>{}((std::uint64_t{k.node} << 32) ^
                                        (std::uint64_t{k.asks} << 16) ^ k.answer);
    }
  };
  struct typeSetHash {
    std::size_t operator()(const std::vector<std::uint32_t>& v) const {
      std::uint64_t h = v.size();
      for (auto t : v) h = h * 0x100000001b3ULL ^ t;
      return std::hash<std::uint64_t>{}(h);
    }
  };

  struct keyHash {
    std::size_t operator()(const std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>& k) const {
      auto h = std::hash<std::uint64_t>{}(std::get<2>(k));
      return h ^
             (std::hash<std::uint64_t>{}((std::uint64_t{std::get<0>(k)} << 32) | std::get<1>(k)) +
              0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };

  std::vector<std::string> names;  // entity and action types, interned
  std::unordered_map<std::string, std::uint32_t> nameIds;
  std::vector<node> nodes;
  std::unordered_map<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>, std::uint32_t,
                     keyHash>
      nodeIds;
  // Sets of types, sorted, each held once: most places ask about the same
  // few sets and get the same few answers. The empty set is the first.
  static constexpr std::uint32_t kNoTypes = 0;
  std::vector<std::vector<std::uint32_t>> typeSets{{}};
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, typeSetHash> typeSetIds{
      {std::vector<std::uint32_t>{}, kNoTypes}};
  std::vector<place> places;
  std::unordered_map<placeKey, std::uint32_t, placeKeyHash> kept;     // the complete places
  std::unordered_map<placeKey, std::uint32_t, placeKeyHash> pending;  // the others
  std::vector<std::uint32_t> freePlaces;  // slots of places built again after a pass
  std::vector<std::uint32_t> incomplete;  // places of the last exploration that are not kept
  std::vector<std::optional<DependencyList>> built;
  // The graph of types, by type id, and whether a type lies on a cycle of it.
  std::vector<std::vector<std::uint32_t>> typeEdges;
  std::unordered_set<std::uint64_t> typeEdgeSet;
  bool typesChanged = false;
  std::vector<bool> recurring;
  std::uint32_t root = 0;
  std::uint32_t rootPlace = 0;

  std::uint32_t name(const std::string& text) {
    auto [it, added] = nameIds.try_emplace(text, static_cast<std::uint32_t>(names.size()));
    if (added) names.push_back(text);
    return it->second;
  }
  std::uint32_t findName(const std::string& text) const {
    auto it = nameIds.find(text);
    return it == nameIds.end() ? kNone : it->second;
  }
  std::uint32_t nodeOf(std::uint32_t type, std::uint32_t action, std::uint64_t id) {
    auto [it, added] =
        nodeIds.try_emplace({type, action, id}, static_cast<std::uint32_t>(nodes.size()));
    if (added) nodes.push_back(node{type, action, id, false, false, {}, {}, {}});
    return it->second;
  }
  std::uint32_t findNode(std::uint32_t type, std::uint32_t action, std::uint64_t id) const {
    auto it = nodeIds.find({type, action, id});
    return it == nodeIds.end() ? kNone : it->second;
  }
  std::size_t livePlaces() const { return places.size() - freePlaces.size(); }
  std::uint32_t typeSet(const std::vector<std::uint32_t>& types) {
    if (types.empty()) return kNoTypes;
    auto [it, added] = typeSetIds.try_emplace(types, static_cast<std::uint32_t>(typeSets.size()));
    if (added) typeSets.push_back(types);
    return it->second;
  }
  std::uint32_t findTypeSet(const std::vector<std::uint32_t>& types) const {
    if (types.empty()) return kNoTypes;
    auto it = typeSetIds.find(types);
    return it == typeSetIds.end() ? kNone : it->second;
  }
  bool mayRecur(std::uint32_t type) const { return type < recurring.size() && recurring[type]; }

  void addTypeEdge(std::uint32_t from, std::uint32_t to) {
    if (!typeEdgeSet.insert((std::uint64_t{from} << 32) | to).second) return;
    if (typeEdges.size() <= from) typeEdges.resize(from + 1);
    typeEdges[from].push_back(to);
    typesChanged = true;
  }

  // Marks the types on a cycle of the graph of types (the strongly connected
  // components of more than one type, and the types with an edge to
  // themselves), without recursion: a chain of types can be long. Says
  // whether a type was marked that was not before; edges are only ever
  // added, so none is unmarked.
  bool markRecurring() {
    typesChanged = false;
    const std::size_t n = names.size();
    typeEdges.resize(n);
    recurring.resize(n, false);
    std::vector<std::uint32_t> index(n, kNone), low(n, 0), stack;
    std::vector<bool> onStack(n, false);
    std::vector<std::pair<std::uint32_t, std::size_t>> calls;  // type, next edge
    std::uint32_t counter = 0;
    bool grew = false;
    auto open = [&](std::uint32_t v) {
      index[v] = low[v] = counter++;
      stack.push_back(v);
      onStack[v] = true;
      calls.emplace_back(v, 0);
    };
    for (std::uint32_t start = 0; start < n; ++start) {
      if (index[start] != kNone) continue;
      open(start);
      while (!calls.empty()) {
        const auto v = calls.back().first;
        if (auto& next = calls.back().second; next < typeEdges[v].size()) {
          const auto u = typeEdges[v][next++];
          if (index[u] == kNone) {
            open(u);
          } else if (onStack[u]) {
            low[v] = std::min(low[v], index[u]);
          }
          continue;
        }
        calls.pop_back();
        if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
        if (low[v] != index[v]) continue;
        const auto first = std::find(stack.rbegin(), stack.rend(), v).base() - 1;
        const bool cycle =
            stack.end() - first > 1 ||
            std::find(typeEdges[v].begin(), typeEdges[v].end(), v) != typeEdges[v].end();
        for (auto it = first; it != stack.end(); ++it) {
          onStack[*it] = false;
          if (cycle && !recurring[*it]) recurring[*it] = grew = true;
        }
        stack.erase(first, stack.end());
      }
    }
    return grew;
  }

  // Every place is built again from nothing in the next exploration.
  void forgetKept() {
    for (const auto& [key, p] : kept) incomplete.push_back(p);
    for (auto p : incomplete) {
      nodes[places[p].node].asks.clear();
      nodes[places[p].node].keptAsks = 0;
    }
    kept.clear();
    pending.clear();
  }
};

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

// One exploration of the tree as far as the answers reach: builds every
// place not kept from an earlier pass and lists the entities it meets that
// nobody has answered about yet. A place that was not complete is built again
// from its last build where the types above agree with it: the subtrees that
// were complete then are still right, and only the others are visited
// again, so a pass costs what is new below the places, not their width.
class explorer {
 public:
  using walk = Service::walk;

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
    } else {
      // The rows to visit: those left open by the last build, which is
      // taken over whole (another occurrence that agrees with it is built
      // anew), or every row of a group whose type is not above this entity
      // (the others are dropped).
      // Both lists are held on stacks shared by the whole exploration: a
      // build uses the top of each and leaves them as it found them.
      const std::size_t visitFrom = visits_.size();
      const std::size_t openFrom = open_.size();
      walk::progress done;
      if (walk::place* lp = previous(n); lp != nullptr) {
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
          return kid;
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

}  // namespace

Service::Service(getDependenciesRemoteFunc manager, getDependenciesRemoteFunc dashboards,
                 WalkLimits limits)
    : managerClient_(std::move(manager)),
      dashboardsClient_(std::move(dashboards)),
      limits_(limits) {}

Result<std::unique_ptr<Service::walk>> Service::run(const Context& parent,
                                                    const EntityType& entity_type,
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

  auto w = std::make_unique<walk>();
  w->root = w->nodeOf(w->name(entity_type), w->name(action_type), id);

  for (;;) {
    // Everybody the tree reaches through answered entities, as far as is
    // known; those not answered yet are asked about in this pass.
    std::vector<std::uint32_t> asking;
    explorer explore(*w, limits_, ctx, asking);
    auto top = explore.visit(w->root, 0);
    if (!top) return Fail(explore.interrupted ? stopped(top.error()) : top.error());
    w->rootPlace = *top;
    if (asking.empty()) break;
    if (ctx.Done()) return Fail(stopped(ctx.Err().value_or(Error("walk ended"))));

    // One pass: every node met but not yet answered, grouped by type and
    // action in the order first met, each id once.
    std::sort(asking.begin(), asking.end());
    layer current;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> groupOf;
    for (auto n : asking) {
      const auto& nd = w->nodes[n];
      auto [it, added] = groupOf.try_emplace({nd.type, nd.action}, current.entities.size());
      if (added)
        current.entities.push_back(layerEntity{w->names[nd.type], w->names[nd.action], {}});
      current.entities[it->second].entities.push_back(entity{.id = nd.id});
    }
    auto pass = GetNextLayerEntities(ctx, current);
    if (!pass) {
      return Fail(stopped(pass.error().Wrap(
          "dependencies_service Service GetAllLayersForEntity GetNextLayerEntities failed")));
    }

    // Each row goes to the entity it depends on, in the order of the layer,
    // so that an entity's dependants keep the order the layer gives them. A
    // row naming an entity that was not asked about belongs to nobody.
    // The layer itself is dropped after this, unless the caller keeps it:
    // then the names are copied, else moved.
    const bool keep = layers != nullptr;
    for (auto& g : pass->next.entities) {
      const std::uint32_t type = w->name(g.entityType);
      const std::uint32_t action = w->name(g.actionType);
      for (auto& e : g.entities) {
        const auto pt = w->findName(e.parentEntityType);
        const auto pa = w->findName(e.parentActionType);
        if (pt == walk::kNone || pa == walk::kNone) continue;
        const auto parent = w->findNode(pt, pa, e.parentId);
        if (parent == walk::kNone || !w->nodes[parent].asking) continue;
        const auto child = w->nodeOf(type, action, e.id);
        // Each entity counts once, however often and below whomever it is
        // reported.
        if (w->nodes.size() > limits_.MaxEntities) return Fail(tooLarge(limits_.MaxEntities));
        auto& children = w->nodes[parent].children;
        auto it = std::find_if(children.begin(), children.end(), [&](const walk::childGroup& c) {
          return c.type == type && c.action == action;
        });
        if (it == children.end()) {
          it = children.insert(children.end(), walk::childGroup{type, action, {}});
          w->addTypeEdge(w->nodes[parent].type, type);
        }
        if (keep) {
          it->rows.push_back(walk::childRow{child, e.name, e.icon});
        } else {
          it->rows.push_back(walk::childRow{child, std::move(e.name), std::move(e.icon)});
        }
      }
    }
    for (auto n : asking) {
      auto& nd = w->nodes[n];
      nd.asking = false;
      nd.answered = true;
      std::stable_sort(nd.children.begin(), nd.children.end(),
                       [&](const walk::childGroup& a, const walk::childGroup& b) {
                         return w->names[a.type] < w->names[b.type];
                       });
    }
    if (w->typesChanged && w->markRecurring()) w->forgetKept();
    if (layers != nullptr) layers->push_back(std::move(pass->next));
  }
  // The walk ends with a pass that has nothing left to ask and brings nothing.
  if (layers != nullptr && (layers->empty() || !layers->back().entities.empty()))
    layers->emplace_back();
  return w;
}

namespace {

// Phase 2: the groups below one place, each row carrying the groups below
// its own place, built once per place and shared by every way to it.
const DependencyList& getDependenciesFromLayers(Service::walk& w, std::uint32_t p) {
  if (w.built.size() < w.places.size()) w.built.resize(w.places.size());
  if (!w.built[p]) {
    const auto& pl = w.places[p];
    const auto& n = w.nodes[pl.node];
    std::vector<EntityWithDeps> groups;
    std::size_t k = 0;
    for (const auto& g : n.children) {
      // Groups of a type already met higher up are dropped (the requested
      // entity's own groups never are: nothing stands above it).
      if (pl.kids[k] == Service::walk::kNone) {
        k += g.rows.size();
        continue;
      }
      EntityWithDeps group{w.names[g.type], w.names[g.action], {}, {}};
      group.Rows.reserve(g.rows.size());
      for (const auto& row : g.rows) {
        group.Rows.push_back(EntityInfoWithDeps{w.nodes[row.node].id, n.id, row.name, row.icon,
                                                getDependenciesFromLayers(w, pl.kids[k++])});
      }
      groups.push_back(std::move(group));
    }
    w.built[p] = DependencyList(std::move(groups));
  }
  return *w.built[p];
}

}  // namespace

Result<std::vector<EntityWithDeps>> Service::GetDependencies(const Context& ctx,
                                                             const EntityType& entity_type,
                                                             const ActionType& action_type,
                                                             std::uint64_t id) const {
  auto w = run(ctx, entity_type, action_type, id, nullptr);
  if (!w) {
    return Fail(w.error(),
                "dependencies_service Service GetDependencies GetAllLayersForEntity failed");
  }
  return getDependenciesFromLayers(**w, (*w)->rootPlace).groups();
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
