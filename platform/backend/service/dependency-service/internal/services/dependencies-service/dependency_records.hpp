#pragma once
// The records of a dependency walk: the tree of dependants it gives, the
// layers of what each pass found, and the bounds of one walk. The walk
// (dependency_walk.hpp) builds them; the service (dependencies_service.hpp)
// asks the remote services and hands the answers to the walk.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/entities/entities.hpp"

namespace depsvc::dependencies_service {

using tools::entities::ActionType;
using tools::entities::EntityType;

// A list of the tree that never changes once built, held once and shared by
// every place of the tree that stands for the same thing: an entity reached on
// several ways carries the same dependants under each of them, and a group
// whose rows lead to the same subtrees under several entities above holds
// them once. So a tree costs what its distinct subtrees cost, not what the
// ways to them cost.
template <typename T>
class sharedList {
 public:
  sharedList() = default;
  sharedList(std::vector<T> items)  // NOLINT: a list of items is one
      : items_(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items))) {
  }

  bool empty() const { return items_ == nullptr || items_->empty(); }
  std::size_t size() const { return items_ == nullptr ? 0 : items_->size(); }
  const T& operator[](std::size_t i) const { return items().at(i); }
  const T& at(std::size_t i) const { return items().at(i); }
  const std::vector<T>& items() const { return items_ == nullptr ? none() : *items_; }
  typename std::vector<T>::const_iterator begin() const { return items().begin(); }
  typename std::vector<T>::const_iterator end() const { return items().end(); }

  bool EncodeJson(tools::json::Writer& w) const { return tools::json::Encode(w, items()); }

 private:
  static const std::vector<T>& none() {
    static const std::vector<T> empty;
    return empty;
  }
  std::shared_ptr<const std::vector<T>> items_;
};

struct EntityWithDeps;
struct EntityInfoWithDeps;

// The groups that depend on one entity of the tree.
class DependencyList : public sharedList<EntityWithDeps> {
 public:
  using sharedList::sharedList;
  const std::vector<EntityWithDeps>& groups() const { return items(); }
};

// The rows of one group of the tree.
using RowList = sharedList<EntityInfoWithDeps>;

// One entity of the tree with the groups that depend on it.
struct EntityInfoWithDeps {
  std::uint64_t Id = 0;
  std::uint64_t ParentId = 0;
  std::string Name;
  std::optional<std::string> Icon;
  DependencyList Dependencies;
};

// One group of the tree: the entities of one type and action that depend on
// the same entity.
struct EntityWithDeps {
  ::depsvc::dependencies_service::EntityType EntityType;
  ::depsvc::dependencies_service::ActionType ActionType;
  RowList Rows;
  std::string Err;
};

inline auto JsonFields(std::type_identity<EntityWithDeps>) {
  return std::tuple{tools::json::Field("entity_type", &EntityWithDeps::EntityType),
                    tools::json::Field("action_type", &EntityWithDeps::ActionType),
                    tools::json::Field("rows", &EntityWithDeps::Rows, tools::json::kOmitEmpty),
                    tools::json::Field("error", &EntityWithDeps::Err, tools::json::kOmitEmpty)};
}

inline auto JsonFields(std::type_identity<EntityInfoWithDeps>) {
  return std::tuple{tools::json::Field("id", &EntityInfoWithDeps::Id),
                    tools::json::Field("parent_id", &EntityInfoWithDeps::ParentId),
                    tools::json::Field("name", &EntityInfoWithDeps::Name),
                    tools::json::Field("icon", &EntityInfoWithDeps::Icon),
                    tools::json::Field("dependencies", &EntityInfoWithDeps::Dependencies,
                                       tools::json::kOmitEmpty)};
}

// One entity found by the walk, with the entity it depends on. The requested
// entity itself is held with only its id set.
struct entity {
  EntityType parentEntityType{};
  ActionType parentActionType{};
  std::uint64_t parentId = 0;
  std::uint64_t id = 0;
  std::string name{};
  std::optional<std::string> icon{};

  friend bool operator==(const entity&, const entity&) = default;
};

// The entities of one type and action within a layer; never empty.
struct layerEntity {
  EntityType entityType;
  ActionType actionType;
  std::vector<entity> entities;
};

// What one pass of the walk found, groups in the order first met.
struct layer {
  std::vector<layerEntity> entities;

  // Appends e to the group of its type and action, opening the group at the
  // end when there is none yet. A pass adds a row at a time to a layer that
  // may hold many groups, so the groups are found through an index, not by
  // comparing each.
  void addEntity(const EntityType& entity_type, const ActionType& action_type, entity e);

 private:
  // The groups by type and action, in an open-addressed table of group
  // indexes: one allocation for the table, not one per group, so that a
  // layer of many groups is quick to drop too.
  std::size_t findOrAdd(const EntityType& entity_type, const ActionType& action_type);
  void reindex(std::size_t capacity);
  std::vector<std::uint32_t> slots_;
  std::size_t indexed_ = 0;  // groups in the table; fewer when added to entities directly
};

// What bounds one walk besides its time bound (walk_bound.hpp). Remote data
// may be large or hold cycles; a walk that reaches a bound fails with an
// error naming it instead of holding the machine.
struct WalkLimits {
  // Distinct entities held by one walk, the requested one included: an
  // entity (entity type, action type, id) counts once however many times
  // and below however many others it is reported.
  std::size_t MaxEntities = 1'000'000;
  // Distinct subtrees of the tree. An entity's subtree is built once for
  // each way the types above it can change the pruning below it, which for
  // most data is once; data with many types that recur far apart can need
  // a number that grows with the ways down, and this bounds that work.
  std::size_t MaxSubtrees = 1'000'000;
  // Depth of the tree. Pruning by type keeps a way down to about twice the
  // number of entity types, so this is only reached by data with hundreds
  // of distinct types.
  std::size_t MaxDepth = 256;
  // Rows held again. An entity's second and later subtrees hold again the
  // groups of the entity, and a group whose rows lead to other subtrees
  // under them holds its rows again, each of them a row of the tree too.
  // That memory grows with the shape of the data, not with what the
  // services answer, and this bounds it at about a gigabyte; data whose
  // entities each have one subtree never hold a row again. What is built
  // again and dropped costs time only, which the time bound bounds.
  std::size_t MaxRepeatedRows = 10'000'000;
};

}  // namespace depsvc::dependencies_service
