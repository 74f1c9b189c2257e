/*
 * Implements three jobs of the walk's memo: finding the entity types that lie on a cycle of the
 * type graph, dropping every place, and freeing the slots of places not complete. markRecurring is
 * an iterative Tarjan pass over typeEdges. forgetAll and freePending reset the live counts and
 * repeatedRows along with the slots, so those counts keep matching what is held.
 */
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk_memo.hpp"

#include <algorithm>

namespace depsvc::dependencies_service {

// Tarjan's strongly connected components, without recursion: a chain of
// types can be long.
bool WalkMemo::markRecurring() {
  typesChanged = false;
  const std::size_t n = names.size();
  // Types named since the last call get empty edge lists; marks already set are kept.
  typeEdges.resize(n);
  recurring.resize(n, false);
  std::vector<std::uint32_t> index(n, kNone), low(n, 0), stack;
  std::vector<bool> onStack(n, false);
  // Stands in for the recursion stack: each frame holds a type and the index of its next edge to
  // follow.
  std::vector<std::pair<std::uint32_t, std::size_t>> calls;  // type, next edge
  std::uint32_t counter = 0;
  bool grew = false;
  auto open = [&](std::uint32_t v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    onStack[v] = true;
    calls.emplace_back(v, 0);
  };
  for (std::uint32_t start = 0; start < n; ++start) {
    if (index[start] != kNone) continue;
    open(start);
    while (!calls.empty()) {
      const auto v = calls.back().first;
      if (auto& next = calls.back().second; next < typeEdges[v].size()) {
        const auto u = typeEdges[v][next++];
        if (index[u] == kNone) {
          open(u);
        } else if (onStack[u]) {
          low[v] = std::min(low[v], index[u]);
        }
        continue;
      }
      calls.pop_back();
      // Returning from v: its parent takes v's low, as a recursive call would after returning.
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
      if (low[v] != index[v]) continue;
      // v's component is v and everything pushed above it; base() - 1 turns the reverse iterator
      // into v's own position.
      const auto first = std::find(stack.rbegin(), stack.rend(), v).base() - 1;
      // A lone type is on a cycle only with an edge to itself, e.g. A to A.
      const bool cycle =
          stack.end() - first > 1 ||
          std::find(typeEdges[v].begin(), typeEdges[v].end(), v) != typeEdges[v].end();
      for (auto it = first; it != stack.end(); ++it) {
        onStack[*it] = false;
        if (cycle && !recurring[*it]) recurring[*it] = grew = true;
      }
      stack.erase(first, stack.end());
    }
  }
  return grew;
}

void WalkMemo::forgetAll() {
  places.clear();
  groupPlaces.clear();
  freePlaces.clear();
  freeGroupPlaces.clear();
  kept.clear();
  pending.clear();
  keptLookups.clear();
  pendingLookups.clear();
  repeatedRows = 0;
  forgotten = true;
  // What places asked about was read under the old graph of types.
  for (auto& n : nodes) {
    n.asked.clear();
    n.live = 0;
    for (auto& g : n.children) {
      g.asked.clear();
      g.live = 0;
    }
  }
}

void WalkMemo::freePending() {
  // Each slot is reset before it goes to the free list, which also releases a group place's
  // Progress.
  pending.forEach([&](const PlaceKey& key, std::uint32_t slot) {
    if (key.group == kNone) {
      --nodes[places[slot].node].live;
      repeatedRows -= places[slot].repeated;
      places[slot] = Place{};
      freePlaces.push_back(slot);
    } else {
      auto& gp = groupPlaces[slot];
      --nodes[key.node].children[key.group].live;
      repeatedRows -= gp.repeated;
      gp = GroupPlace{};
      freeGroupPlaces.push_back(slot);
    }
  });
  // Cleared so that no key leads to a slot that may be reused.
  pending.clear();
  pendingLookups.clear();
}

}  // namespace depsvc::dependencies_service
