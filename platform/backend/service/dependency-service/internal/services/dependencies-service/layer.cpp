/*
 * Keeps a layer's groups findable by entity type and action through a linear-probing table of
 * group indexes in slots_, whose size is a power of two and which is at most half full. findOrAdd
 * rebuilds the table when groups were appended to entities without it (indexed_ behind) or one
 * more group would pass half full, then probes from the combined hash of both names. addEntity
 * appends the row to the group findOrAdd returns.
 */
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/layer.hpp"

#include <functional>
#include <string_view>
#include <utility>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/hash_combine.hpp"

namespace depsvc::dependencies_service {

namespace {
// Group indexes must stay below this value, which marks a free slot.
constexpr std::uint32_t kEmptySlot = UINT32_MAX;

std::size_t groupHash(std::string_view type, std::string_view action) {
  return hashCombine(std::hash<std::string_view>{}(type), std::hash<std::string_view>{}(action));
}
}  // namespace

void layer::reindex(std::size_t capacity) {
  slots_.assign(capacity, kEmptySlot);
  // capacity is a power of two, so & mask wraps a probe to the start; 16 gives mask 15.
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    std::size_t at = groupHash(entities[i].entityType, entities[i].actionType) & mask;
    while (slots_[at] != kEmptySlot) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(i);
  }
  indexed_ = entities.size();
}

std::size_t layer::findOrAdd(const EntityType& entity_type, const ActionType& action_type) {
  // At most half full; groups added to entities directly are indexed now.
  if (indexed_ != entities.size() || 2 * (entities.size() + 1) > slots_.size()) {
    // With 8 groups, 2 * 9 = 18 exceeds 16, so the table doubles to 32.
    std::size_t capacity = 16;
    while (capacity < 2 * (entities.size() + 1)) capacity *= 2;
    reindex(capacity);
  }
  const std::size_t mask = slots_.size() - 1;
  // Ends because the table stays at most half full, so a free slot is always met.
  for (std::size_t at = groupHash(entity_type, action_type) & mask;; at = (at + 1) & mask) {
    const auto i = slots_[at];
    if (i == kEmptySlot) {
      slots_[at] = static_cast<std::uint32_t>(entities.size());
      entities.push_back(layerEntity{entity_type, action_type, {}});
      ++indexed_;
      return entities.size() - 1;
    }
    if (entities[i].entityType == entity_type && entities[i].actionType == action_type) return i;
  }
}

void layer::addEntity(const EntityType& entity_type, const ActionType& action_type, entity e) {
  entities[findOrAdd(entity_type, action_type)].entities.push_back(std::move(e));
}

}  // namespace depsvc::dependencies_service
