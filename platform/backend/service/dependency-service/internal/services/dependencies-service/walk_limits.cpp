/*
 * Builds the error for each walk limit, every message stating the limit's value so a caller can
 * tell which bound the walk reached.
 */
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_limits.hpp"

#include <fmt/format.h>

namespace depsvc::dependencies_service {

tools::Error tooLarge(std::size_t limit) {
  return tools::Error(fmt::format(
      "dependency graph too large: more than {} distinct entities (the limit of one walk)", limit));
}

tools::Error tooManySubtrees(std::size_t limit) {
  return tools::Error(fmt::format(
      "dependency graph too large: more than {} distinct subtrees in its tree (the limit of one "
      "walk)",
      limit));
}

// Only rows held again are counted; rows built again and dropped cost only time.
tools::Error tooManyRepeats(std::size_t limit) {
  return tools::Error(fmt::format(
      "dependency graph too large: more than {} rows built again for other subtrees of the same "
      "entities (the limit of one walk)",
      limit));
}

// finish passes MaxDepth here when a place lies deeper than the bound.
tools::Error tooDeep(std::size_t limit) {
  return tools::Error(
      fmt::format("dependency graph too deep: more than {} levels (the limit of one walk)", limit));
}

}  // namespace depsvc::dependencies_service
