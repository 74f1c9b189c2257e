#pragma once
// The step that folds one more hash into a running one, for the walk's
// tables keyed by several values.

#include <cstdint>

namespace depsvc::dependencies_service {

inline std::uint64_t hashCombine(std::uint64_t seed, std::uint64_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace depsvc::dependencies_service
