#pragma once
// The tree a dependency walk gives, built from what its memo holds.

#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/entity_with_deps.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace depsvc::dependencies_service {

struct WalkMemo;

// The tree below the root place of a walk's memo (what Tree gives); every
// read of the memo is checked.
tools::Result<std::vector<EntityWithDeps>> treeOf(WalkMemo& memo, const tools::Context& ctx,
                                                  WalkStats& stats);

}  // namespace depsvc::dependencies_service
