#pragma once
// The layers of a dependency walk: what each pass found, grouped by entity
// type and action. The service (dependencies_service.hpp) fills them from
// the remote answers and hands them to the walk (dependency_walk.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/entities/entities.hpp"

namespace depsvc::dependencies_service {

using tools::entities::ActionType;
using tools::entities::EntityType;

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

}  // namespace depsvc::dependencies_service
