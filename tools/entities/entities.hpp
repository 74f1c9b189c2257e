#pragma once
// Platform entities and the dependency records that the manager and dashboard
// services return.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tools/core/json.hpp"

namespace tools::entities {

// The kind of a platform entity ("dataset", "widget", ...).
using EntityType = std::string;
// The kind of action asked about for an entity.
using ActionType = std::string;

// A logger an Entity may carry; nothing in the system sets one.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Infof(fmt::string_view format, fmt::format_args args) const = 0;
};

// One entity.
struct EntityInfo {
  std::uint64_t Id = 0;
  std::string Name;
  std::optional<std::string> Icon;
  // The entity of the previous layer through which this one was found.
  std::uint64_t ParentId = 0;

  friend bool operator==(const EntityInfo&, const EntityInfo&) = default;
};

inline auto JsonFields(std::type_identity<EntityInfo>) {
  return std::tuple{json::Field("id", &EntityInfo::Id), json::Field("name", &EntityInfo::Name),
                    json::Field("icon", &EntityInfo::Icon),
                    json::Field("parent_id", &EntityInfo::ParentId)};
}

// One group of dependent entities. Rows and Err are left out of the JSON when empty.
struct Entity {
  ::tools::entities::EntityType EntityType;
  ::tools::entities::ActionType ActionType;
  std::vector<EntityInfo> Rows;
  std::string Err;
  // Never written to JSON.
  std::shared_ptr<const Logger> logger;
};

inline auto JsonFields(std::type_identity<Entity>) {
  return std::tuple{json::Field("entity_type", &Entity::EntityType),
                    json::Field("action_type", &Entity::ActionType),
                    json::Field("rows", &Entity::Rows, json::kOmitEmpty),
                    json::Field("error", &Entity::Err, json::kOmitEmpty)};
}

}  // namespace tools::entities
