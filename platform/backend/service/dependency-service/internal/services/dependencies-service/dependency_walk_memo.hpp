#pragma once
// What one dependency walk knows: the entities met and what the services
// answered about them, the subtrees (places) built from that, and the graph
// of entity types. The walk (dependency_walk.hpp) reads and writes it; its
// invariants are stated there.

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependencies_service.hpp"

namespace depsvc::dependencies_service {

// Places are held by slot: a slot freed after a pass holds other places
// later, so only kept places may be reached through a slot index across
// explorations.
struct walkMemo {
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
  // themselves). Says whether a type was marked that was not before; edges
  // are only ever added, so none is unmarked.
  bool markRecurring();

  // Every place is built again from nothing in the next exploration.
  void forgetKept();

  // The rows of node n, over all its groups.
  std::size_t rowsOf(std::uint32_t n) const {
    std::size_t rows = 0;
    for (const auto& g : nodes[n].children) rows += g.rows.size();
    return rows;
  }
};

}  // namespace depsvc::dependencies_service
