#pragma once
// One exploration of a dependency walk (dependency_walk.hpp, whose
// invariants hold here): from the root, as far as the answers reach, or from
// the places of the entities the last pass answered. The exploration itself
// is in walk_explorer.cpp; the extension of a pass where it stands, and the
// marking of what was extended once the walk is complete, in
// walk_extension.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk_memo.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_limits.hpp"
#include "tools/core/error.hpp"

namespace depsvc::dependencies_service {

// Whether the places of the entities the last pass answered can be
// extended where they stand (walk_extension.cpp); slots: where each is.
bool canExtend(const WalkMemo& w, const std::vector<std::uint32_t>& answered,
               std::vector<std::uint32_t>& slots);

// One exploration: from the root, as far as the answers reach, or from the
// places of the entities the last pass answered (extend). From the root, it
// builds every place not kept and lists the entities it meets that nobody
// has answered about yet; a group place that was not complete is built again
// from its last build where the types above agree with it: the subtrees that
// were complete then are still right, and only the others are visited again.
// Extending, it builds only the places of the entities just answered, in the
// slots they had, so a pass costs what it adds.
class Explorer {
 public:
  Explorer(WalkMemo& w, const WalkLimits& limits, StopCheck& stop,
           std::vector<std::uint32_t>& asking, WalkStats& stats, bool fromRoot);
  Explorer(const Explorer&) = delete;
  Explorer& operator=(const Explorer&) = delete;
  // Builds the places of the entities the last pass answered where they
  // stand (canExtend holds).
  tools::Status extend(const std::vector<std::uint32_t>& answered,
                       const std::vector<std::uint32_t>& slots);
  // Once nobody is left to ask about: marks complete what was extended.
  tools::Status finish();
  // The place of node n, reached at depth (the requested entity at 0).
  tools::Result<std::uint32_t> visit(std::uint32_t n, std::uint32_t depth);

 private:
  // Stands for a group that is visited, until its group place is known.
  static constexpr std::uint32_t kVisit = WalkMemo::kNone - 1;

  tools::Status build(std::uint32_t n, std::uint32_t depth, WalkMemo::Place& pl);
  tools::Result<std::uint32_t> visitGroup(std::uint32_t n, std::uint32_t gi, std::uint32_t depth);
  void groupAsks(WalkMemo::GroupPlace& gp, std::vector<std::uint32_t>& rows,
                 WalkMemo::Progress& done);
  std::uint32_t placeAsks(const WalkMemo::Node& nd, WalkMemo::Place& pl);
  template <typename Built>
  tools::Result<std::uint32_t> file(const WalkMemo::PlaceKey& key, Built built,
                                    std::vector<std::uint32_t>& asked);
  template <typename T>
  static std::uint32_t allocate(std::vector<T>& slots, std::vector<std::uint32_t>& free);
  std::optional<std::uint32_t> lookup(const WalkMemo::LookupKey& at, std::uint32_t held) const;
  WalkMemo::GroupPlace* previous(const WalkMemo::LookupKey& at);
  tools::Status checkTakeOver(std::uint32_t n, std::uint32_t gi,
                              const WalkMemo::GroupPlace& last) const;
  // Counts rows (or groups) built again for another subtree of the same
  // entity, for the walk's figures: what this costs in time is the time
  // bound's to stop; what is held again is counted when it is filed.
  void repeated(std::size_t rows) { stats_.repeatedRows += rows; }
  // Which of the types are above the entity being visited, as a set.
  std::uint32_t answerOf(std::uint32_t set) { return project(w_.typeSets[set]); }
  std::uint32_t project(const std::vector<std::uint32_t>& types);
  void widen(std::vector<std::uint32_t>& asked, std::uint32_t set);
  void beginSets(std::uint32_t first);
  void mergeOnce(std::uint32_t set);
  void merge(const std::vector<std::uint32_t>& more);

  WalkMemo& w_;
  const WalkLimits& limits_;
  StopCheck& stop_;
  std::vector<std::uint32_t>& asking_;
  WalkStats& stats_;
  // Per type id: the entities of that type on the way down.
  std::vector<std::uint32_t> above_;
  // The entity whose place is extended in its slot.
  std::uint32_t extending_ = WalkMemo::kNone;
  // The group places that were not complete after the last pass, by their
  // keys and where visits found them.
  std::unordered_map<WalkMemo::PlaceKey, WalkMemo::GroupPlace, WalkMemo::KeyHash> previous_;
  std::unordered_map<WalkMemo::LookupKey, WalkMemo::PlaceKey, WalkMemo::KeyHash> previousAt_;
  // Buffers reused by every place built.
  std::vector<std::uint32_t> answer_, sets_, union_, groups_;
  // Per set of types: the last build that merged it.
  std::vector<std::uint32_t> merged_;
  std::uint32_t stamp_ = 0;
};

}  // namespace depsvc::dependencies_service
