#pragma once

#include <cstddef>

#include "tools/core/error.hpp"

namespace depsvc::dependencies_service {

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

// The errors naming each limit when a walk reaches it.
tools::Error tooLarge(std::size_t limit);         // MaxEntities
tools::Error tooManySubtrees(std::size_t limit);  // MaxSubtrees
tools::Error tooManyRepeats(std::size_t limit);   // MaxRepeatedRows
tools::Error tooDeep(std::size_t limit);          // MaxDepth

}  // namespace depsvc::dependencies_service
