#pragma once
// The dependency report: the tree of dependants reduced to what matters for
// the requested entity type. A fixed mask lists, per requested type, the
// types to report and, for some, another type to report in their place; the
// findings come back as distinct entities filed by reported type.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependencies_service.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/entities/entities.hpp"

namespace depsvc::dependencies_use_case {

using tools::entities::ActionType;
using tools::entities::EntityType;

// One reported entity. Every key is always written; a missing icon is null.
struct Entity {
  ::depsvc::dependencies_use_case::EntityType EntityType;
  std::uint64_t Id = 0;
  std::string Name;
  std::optional<std::string> Icon;

  friend bool operator==(const Entity&, const Entity&) = default;
};

inline auto JsonFields(std::type_identity<Entity>) {
  return std::tuple{
      tools::json::Field("entity_type", &Entity::EntityType), tools::json::Field("id", &Entity::Id),
      tools::json::Field("name", &Entity::Name), tools::json::Field("icon", &Entity::Icon)};
}

// The report: every reported type of the requested type's mask, each with its
// entities (an empty list when none was found).
struct Response {
  std::map<EntityType, std::vector<Entity>> Rows;
};

inline auto JsonFields(std::type_identity<Response>) {
  return std::tuple{tools::json::Field("rows", &Response::Rows)};
}

// One row of a mask: the type to report (also the key its findings are filed
// under) and the type reported in its place, empty when the type itself is.
struct mask {
  EntityType entityType;
  EntityType replacement;

  friend bool operator==(const mask&, const mask&) = default;
};

struct maskGroups {
  std::vector<mask> rows;
  // The first row for the entity type, or none.
  const mask* Get(const EntityType& entity_type) const;
};

// The mask rows of every requested entity type that has a mask.
const std::map<EntityType, std::vector<mask>, std::less<>>& maskTable();

// The mask rows of a requested entity type, in order; none for a type
// without a mask.
maskGroups getMaskForEntity(const EntityType& entity_type);

using Table = std::map<EntityType, std::vector<Entity>>;

// The report table of a tree under a mask.
tools::Result<Table> applyMask(const std::vector<dependencies_service::EntityWithDeps>& tree,
                               const maskGroups& masks);
// The same, ended with ctx's error when ctx ends first.
tools::Result<Table> applyMask(const tools::Context& ctx,
                               const std::vector<dependencies_service::EntityWithDeps>& tree,
                               const maskGroups& masks);

class Interface {
 public:
  virtual ~Interface() = default;
  virtual tools::Result<Response> GetDependencies(const tools::Context& ctx,
                                                  const EntityType& entity_type,
                                                  const ActionType& action_type,
                                                  std::uint64_t id) const = 0;
};

class UseCase final : public Interface {
 public:
  // The walk and the report made of it end together with the context given
  // to GetDependencies (see walk_bound.hpp).
  explicit UseCase(std::shared_ptr<dependencies_service::Interface> dependencies_service)
      : dependenciesService_(std::move(dependencies_service)) {}

  tools::Result<Response> GetDependencies(const tools::Context& ctx, const EntityType& entity_type,
                                          const ActionType& action_type,
                                          std::uint64_t id) const override;

 private:
  std::shared_ptr<dependencies_service::Interface> dependenciesService_;
};

std::unique_ptr<Interface> NewUseCase(
    std::shared_ptr<dependencies_service::Interface> dependencies_service);

}  // namespace depsvc::dependencies_use_case
