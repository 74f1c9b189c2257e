#pragma once
// The dependency walk: whom one request asks about, pass after pass, what it
// keeps of the answers, and the tree of dependants it builds from them. It
// makes no remote call itself: the service (dependencies_service.hpp) asks
// the manager and the dashboard service about each layer the walk gives and
// hands the answers back.
//
// Entities are nodes, one per (entity type, action type, id), each holding
// what the two services answered about it: what they say about an entity
// cannot change within one walk, so nobody is asked twice and no answer is
// held twice.
//
// The tree below an occurrence of an entity depends on the way down to it
// only through the pruning by type: below it, a group is dropped when its
// type is among the types above the entity it hangs from. The types met
// inside the subtree are the subtree's own; of the types above the
// occurrence, only those that some pruning inside it asks about can make a
// difference. So a subtree is built once per entity and answer to "which of
// the types I ask about are above me", and every occurrence with the same
// answer shares it, however different the rest of its way down. A place is
// such a subtree: its entity, the types it asks about and, per group of the
// entity, a group place or none where the group is dropped. A group place
// holds the places of one group's rows, and is shared the same way by every
// place of the entity under which the rows lead to the same subtrees: an
// entity with many rows and many places holds its rows once, not once per
// place.
//
// A type can only be above an entity and below it too when the data lead
// from an entity of that type to another one of the same type, that is, when
// the type lies on a cycle of the graph of types (an edge from the type of
// each answered entity to the type of each of its groups). Only those types
// are asked about; in most data there are none, and every entity has one
// place.
//
// A visit finds a place by which of the types that the entity's places ask
// about are above it, in one look-up, whatever the number of places the
// entity has. When none is filed under that answer, the place is built (its
// groups found the same way) and, if an equal one exists already, that one
// is used. A place that asks about nothing is right under any visitor: it
// is found by its own key where none of those types is above, and filed
// only there, as most places of most data are.
//
// Each pass explores the tree and asks about the entities it meets that
// nobody has answered about. The walk ends with an exploration that meets
// nobody new. An entity not answered yet has one place, which asks about
// nothing, shared by every way to it. Once the entity is answered, that
// place is extended where it stands when nothing the types above it can
// change lies below it: none of the entity's groups may recur, and the
// places its rows lead to ask about nothing but the entity's own type. Then
// every place above it stays right as it is, and the pass costs only what
// it adds. Otherwise the exploration starts from the root and builds again
// what is not complete, taking over the rows of a group place that were
// complete in its last build. Most data never need that: a chain is
// extended one level a pass, not built again each pass.
//
// Invariants. Each is checked where the check is cheap; a broken one ends
// the request with an internal error, never with a wrong tree or a read of
// memory the walk does not own.
// 1. An entity's rows are set by the one pass that answers it and never
//    change after.
// 2. A place stands for one entity. Once that entity is answered, the place
//    holds one entry per group of the entity, in group order: the group
//    place of that group, or none for a dropped group. A group place holds
//    one kid per row of its group, in row order: a place of the row's
//    entity. Before, a place holds none, asks about nothing and is not
//    complete.
// 3. A place is complete when its entity is answered and all its group
//    places are complete; a group place is complete when all its kids are.
//    Complete ones are kept for the whole walk, so what they point to stays,
//    until a pass puts a new type on a cycle: then every place was built
//    without asking about that type, and all are dropped and built again
//    from the root. A place extended by a pass may stay marked not complete
//    after everything below it is; once nobody is left to ask about, every
//    place is complete, and those are marked so, with their heights, below
//    the root first.
// 4. A kid is lower than its group place, and a group place lower than or
//    as high as its place (heights), so places form no cycle even where the
//    data do, and every way down ends: the types above grow at least every
//    second step down. The heights of places not complete may lag behind
//    what was added below them; those of complete ones are exact.
// 5. Places live in slots that are reused once freed, which only an
//    exploration from the root does, to the places not complete: no slot
//    index of theirs outlives it. A group place that was not complete is
//    built again from its last build where the types above agree, and that
//    build is taken out of its slot whole and found by its key, never by a
//    slot that may hold another entity's place by then. A place extended by
//    a pass keeps its slot, its key and where visits find it.
// 6. A place or group place filed where visits find it asks only about types
//    among those its look-up key was taken over; those sets only grow.
// 7. Whoever a pass asks about stands at least as deep in the tree as the
//    passes before it, wherever it is met: the walk is refused as too deep
//    once the passes alone say so, as when a way down goes past the bound.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/entity_with_deps.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/layer.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_limits.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace depsvc::dependencies_service {

struct WalkMemo;

// What a walk did, for its tests and benchmarks.
struct WalkStats {
  std::size_t visits = 0;        // places looked up on the way down
  std::size_t placesBuilt = 0;   // places built, equal ones found after included
  std::size_t groupsBuilt = 0;   // group places built
  std::size_t rowsVisited = 0;   // rows of group places visited
  std::size_t treeRows = 0;      // rows of the tree made
  std::size_t repeatedRows = 0;  // rows and groups built again, over all passes
  std::size_t fromRoot = 0;      // explorations from the root (the others extend)
};

class DependencyWalk {
 public:
  DependencyWalk(const EntityType& entity_type, const ActionType& action_type, std::uint64_t id,
                 const WalkLimits& limits);
  ~DependencyWalk();
  DependencyWalk(DependencyWalk&&) noexcept;
  DependencyWalk& operator=(DependencyWalk&&) noexcept;

  // Explores the tree as far as the answers reach and gives whom to ask
  // next: every entity met that nobody has answered about, grouped by type
  // and action in the order first met, each once. An empty layer means the
  // tree is complete. Fails when a bound of the walk is reached, or when ctx
  // ends (then Interrupted says so).
  tools::Result<layer> Explore(const tools::Context& ctx);
  bool Interrupted() const { return interrupted_; }

  // What the services answered about the layer that Explore gave last: each
  // row goes to the entity it depends on, in the order of the layer. A row
  // naming an entity that was not asked about belongs to nobody. The names
  // are moved out of next unless keep is set. Fails when the walk would hold
  // more entities than its bound, or when ctx ends (Interrupted).
  tools::Status Answer(const tools::Context& ctx, layer& next, bool keep);

  // The groups that depend on the requested entity, each row with its own,
  // once Explore gave an empty layer. Fails with an internal error where the
  // walk's bookkeeping disagrees with itself, or when ctx ends (Interrupted).
  tools::Result<std::vector<EntityWithDeps>> Tree(const tools::Context& ctx);

  const WalkStats& Stats() const { return stats_; }

 private:
  std::unique_ptr<WalkMemo> memo_;
  WalkLimits limits_;
  std::vector<std::uint32_t> asking_;    // the nodes of the last layer given
  std::vector<std::uint32_t> answered_;  // those of them the last Answer answered
  std::size_t passes_ = 0;               // explorations so far
  bool interrupted_ = false;
  WalkStats stats_;
};

}  // namespace depsvc::dependencies_service
