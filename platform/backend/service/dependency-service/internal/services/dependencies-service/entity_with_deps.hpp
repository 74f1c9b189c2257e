#pragma once
// The tree of dependants a dependency walk gives: groups of entities of one
// type and action, each entity with the groups that depend on it.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/shared_list.hpp"
#include "tools/core/json.hpp"
#include "tools/entities/entities.hpp"

namespace depsvc::dependencies_service {

using tools::entities::ActionType;
using tools::entities::EntityType;

struct EntityWithDeps;
struct EntityInfoWithDeps;

// The groups that depend on one entity of the tree.
class DependencyList : public SharedList<EntityWithDeps> {
 public:
  using SharedList::SharedList;
  const std::vector<EntityWithDeps>& groups() const { return items(); }
};

// The rows of one group of the tree.
using RowList = SharedList<EntityInfoWithDeps>;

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

}  // namespace depsvc::dependencies_service
