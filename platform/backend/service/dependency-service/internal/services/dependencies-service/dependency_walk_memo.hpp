#pragma once
// What one dependency walk knows: the entities met and what the services
// answered about them, the subtrees built from that (places, and the group
// places they are made of), and the graph of entity types. The walk
// (dependency_walk.hpp) reads and writes it; its invariants are stated there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/entity_with_deps.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/hash_combine.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/slot_index.hpp"
#include "tools/core/error.hpp"

namespace depsvc::dependencies_service {

// Places and group places are held by slot: a slot freed by an exploration
// from the root holds other places later, so a slot index is only followed
// while its place is filed (kept or pending).
struct WalkMemo {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Sets of types, sorted, each held once: most places ask about the same
  // few sets and get the same few answers. The empty set is the first.
  static constexpr std::uint32_t kNoTypes = 0;

  struct ChildRow {
    std::uint32_t node;
    std::string name;
    std::optional<std::string> icon;
  };
  struct ChildGroup {
    std::uint32_t type;
    std::uint32_t action;
    std::vector<ChildRow> rows;
    // Every type that a group place of it asks about, sorted: a group place
    // is found by which of these are above it.
    std::vector<std::uint32_t> asked;
    std::uint32_t live = 0;  // group places of it held now
  };
  struct Node {
    std::uint32_t type;
    std::uint32_t action;
    std::uint64_t id;
    bool answered = false;
    bool asking = false;
    std::vector<ChildGroup> children;  // sorted by entity type once answered
    std::vector<std::uint32_t> asked;  // as for a group, for its places
    std::uint32_t live = 0;            // places of it held now
  };
  // How far a group place that is not complete got: the rows whose subtrees
  // are not complete, and what the complete ones ask about and their height.
  struct Progress {
    std::vector<std::uint32_t> open;
    std::uint32_t doneAsks = kNoTypes;
    std::uint32_t doneHeight = 0;
  };
  // The subtrees below the rows of one group of an entity, read with the
  // entity's type above them: one kid (a place) per row, in row order.
  struct GroupPlace {
    std::uint32_t node = 0;
    std::uint32_t group = 0;
    std::uint32_t height = 0;  // 1 + the highest kid
    bool complete = false;
    std::uint32_t asks = kNoTypes;    // the set of types it asks about
    std::uint32_t answer = kNoTypes;  // those of them above it
    std::vector<std::uint32_t> kids;
    // How far it got, while that saves work: none once complete, nor while
    // none of the subtrees below it is complete.
    std::unique_ptr<Progress> left;
    std::uint32_t repeated = 0;  // its rows, when another group place of its group was held
  };
  // The subtree below one entity: one group place per group of the entity,
  // or none for a group dropped because its type is above.
  struct Place {
    std::uint32_t node = 0;
    std::uint32_t height = 0;  // levels of the subtree below the entity
    bool complete = false;
    std::uint32_t asks = kNoTypes;
    std::uint32_t answer = kNoTypes;
    std::vector<std::uint32_t> groups;
    std::uint32_t repeated = 0;  // its groups, when another place of its entity was held
  };
  // A place (group kNone) or a group place by its entity, group, the set of
  // types it asks about and the set of those that are above it.
  struct PlaceKey {
    std::uint32_t node, group, asks, answer;
    friend bool operator==(const PlaceKey&, const PlaceKey&) = default;
  };
  // The key of a place (group kNone) or group place that asks about nothing.
  static PlaceKey plainKey(std::uint32_t node, std::uint32_t group) {
    return PlaceKey{node, group, kNoTypes, kNoTypes};
  }
  // Where a visit finds a place or a group place: its entity, group, and
  // which of the types that the entity's (or group's) places ask about are
  // above the visit. Every place filed under such a key asks only about
  // types among those, so whatever else is above cannot change it.
  struct LookupKey {
    std::uint32_t node, group, above;
    friend bool operator==(const LookupKey&, const LookupKey&) = default;
  };
  // The group of a node's children of one type and action, while the
  // answers about a layer are filed.
  struct ChildGroupKey {
    std::uint32_t node, type, action;
    friend bool operator==(const ChildGroupKey&, const ChildGroupKey&) = default;
  };
  // An entity: its type, action and id.
  struct NodeKey {
    std::uint32_t type, action;
    std::uint64_t id;
    friend bool operator==(const NodeKey&, const NodeKey&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const PlaceKey& k) const {
      return mix(mix(mix(k.node, k.group), k.asks), k.answer);
    }
    std::size_t operator()(const ChildGroupKey& k) const {
      return mix(mix(k.node, k.type), k.action);
    }
    std::size_t operator()(const LookupKey& k) const { return mix(mix(k.node, k.group), k.above); }
    std::size_t operator()(const NodeKey& k) const { return mix(mix(k.type, k.action), k.id); }
    static std::size_t mix(std::uint64_t h, std::uint64_t v) {
      return std::hash<std::uint64_t>{}(hashCombine(h, v) * 0xff51afd7ed558ccdULL);
    }
  };
  struct TypeSetHash {
    std::size_t operator()(const std::vector<std::uint32_t>& v) const {
      std::uint64_t h = v.size();
      for (auto t : v) h = h * 0x100000001b3ULL ^ t;
      return std::hash<std::uint64_t>{}(h);
    }
  };
  using PlaceMap = SlotIndex<PlaceKey, KeyHash>;
  using LookupMap = SlotIndex<LookupKey, KeyHash>;

  std::vector<std::string> names;  // entity and action types, interned
  std::unordered_map<std::string, std::uint32_t> nameIds;
  std::vector<Node> nodes;
  SlotIndex<NodeKey, KeyHash> nodeIds;
  std::vector<std::vector<std::uint32_t>> typeSets{{}};
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, TypeSetHash> typeSetIds{
      {std::vector<std::uint32_t>{}, kNoTypes}};

  std::vector<Place> places;
  std::vector<GroupPlace> groupPlaces;
  std::vector<std::uint32_t> freePlaces, freeGroupPlaces;
  // The complete places and group places, kept for the whole walk, and the
  // others, extended where later passes add rows (or built again by an
  // exploration from the root): by key, and where visits find them.
  PlaceMap kept, pending;
  LookupMap keptLookups, pendingLookups;
  // Set when every place was dropped: the next exploration starts from the
  // root.
  bool forgotten = true;
  // Rows (and groups) held again for another subtree of the same entity,
  // over the places and group places held now.
  std::size_t repeatedRows = 0;

  // Phase 2: the tree below each place and group place, built once.
  std::vector<std::optional<DependencyList>> builtPlaces;
  std::vector<std::optional<RowList>> builtGroups;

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
    auto [node, added] =
        nodeIds.tryEmplace({type, action, id}, static_cast<std::uint32_t>(nodes.size()));
    if (added) nodes.push_back(Node{type, action, id, false, false, {}, {}, 0});
    return node;
  }
  std::uint32_t findNode(std::uint32_t type, std::uint32_t action, std::uint64_t id) const {
    return nodeIds.find({type, action, id});
  }
  std::size_t livePlaces() const { return places.size() - freePlaces.size(); }
  std::uint32_t typeSet(const std::vector<std::uint32_t>& types) {
    if (types.empty()) return kNoTypes;
    auto [it, added] = typeSetIds.try_emplace(types, static_cast<std::uint32_t>(typeSets.size()));
    if (added) typeSets.push_back(types);
    return it->second;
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

  // Every place is dropped and built again from nothing by the next
  // exploration.
  void forgetAll();

  // The slots of the places and group places that are not complete are
  // freed, for an exploration from the root to build them again.
  void freePending();

  // The rows of node n, over all its groups.
  std::size_t rowsOf(std::uint32_t n) const {
    std::size_t rows = 0;
    for (const auto& g : nodes[n].children) rows += g.rows.size();
    return rows;
  }
};

// The error of a memo that disagrees with itself: a broken invariant of the
// walk, which ends the request rather than give a wrong tree.
inline tools::Error brokenWalk(const std::string& what) {
  return tools::Error("dependency walk internal error: " + what);
}

}  // namespace depsvc::dependencies_service
