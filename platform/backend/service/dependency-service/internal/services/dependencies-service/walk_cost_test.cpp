// What a walk costs on graphs that are small in entities but have many ways
// down: counts of the work done, never times, and the time bound in each
// phase where the time goes.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependencies_service.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk.hpp"

namespace depsvc::dependencies_service {
namespace {

using tools::Context;
using tools::Result;

// Entity (type, id) -> its dependants, all with the action "deleted".
using Graph = std::map<std::pair<std::string, std::uint64_t>,
                       std::vector<std::pair<std::string, std::uint64_t>>>;

// widget 1, then m layers of two entities (types T-j and U-j), each below
// both of the layer above; below the last layer the entity hub 1, which lists
// one T-j entity (id 999) for every j and `rows` leaf rows naming `leaves`
// distinct leaves. 2^m ways lead to the hub, each with its own set of types
// above it. With asks, each T-j 999 lists a B-j entity on a cycle of B-j
// entities, so that each place of the hub asks about its own set of types.
Graph hub(int m, std::uint64_t rows, std::uint64_t leaves, bool asks = false) {
  Graph g;
  auto layer = [](int j) {
    return std::vector<std::pair<std::string, std::uint64_t>>{
        {"T-" + std::to_string(j), 10u * j}, {"U-" + std::to_string(j), 10u * j + 1}};
  };
  g[{"widget", 1}] = layer(1);
  for (int j = 1; j <= m; ++j) {
    auto below =
        j == m ? std::vector<std::pair<std::string, std::uint64_t>>{{"hub", 1}} : layer(j + 1);
    for (const auto& [type, id] : layer(j)) g[{type, id}] = below;
  }
  auto& h = g[{"hub", 1}];
  for (int j = 1; j <= m; ++j) {
    const auto t = "T-" + std::to_string(j), b = "B-" + std::to_string(j);
    h.emplace_back(t, 999);
    if (asks) {
      g[{t, 999}] = {{b, 1}};
      g[{b, 1}] = {{b, 2}};
      g[{b, 2}] = {{b, 1}};
    }
  }
  for (std::uint64_t k = 0; k < rows; ++k) h.emplace_back("leaf", k % leaves);
  return g;
}

// widget 1 <- w entities of type c-0 <- one entity of type c-1 each <- ...
// to depth d, each chain ending with a project of its own: every level a
// type of its own, as platform data mostly are. w x d + w + 1 entities, as
// many subtrees, and one more pass for each level.
Graph chains(std::uint64_t w, int d) {
  Graph g;
  auto& top = g[{"widget", 1}];
  for (std::uint64_t k = 1; k <= w; ++k) {
    top.emplace_back("c-0", k);
    for (int level = 0; level < d; ++level) {
      g[{"c-" + std::to_string(level), k}] = {level + 1 < d
                                                  ? std::pair{"c-" + std::to_string(level + 1), k}
                                                  : std::pair{std::string("dashboard-project"), k}};
    }
  }
  return g;
}

// What the services would answer about a layer: each entity's dependants,
// in order.
layer answerOf(const Graph& g, const layer& asked) {
  layer next;
  for (const auto& group : asked.entities) {
    for (const auto& e : group.entities) {
      auto it = g.find({group.entityType, e.id});
      if (it == g.end()) continue;
      for (const auto& [type, id] : it->second) {
        next.addEntity(
            type, "deleted",
            entity{group.entityType, "deleted", e.id, id, type + std::to_string(id), {}});
      }
    }
  }
  return next;
}

// Runs the walk of widget 1 over g to its tree; gives its counts.
WalkStats walkOver(const Graph& g, Result<std::vector<EntityWithDeps>>& tree,
                   WalkLimits limits = {}) {
  DependencyWalk walk("widget", "deleted", 1, limits);
  for (;;) {
    auto asked = walk.Explore(Context::Background());
    if (!asked) {
      tree = tools::Fail(asked.error());
      return walk.Stats();
    }
    if (asked->entities.empty()) break;
    auto next = answerOf(g, *asked);
    if (auto st = walk.Answer(Context::Background(), next, false); !st) {
      tree = tools::Fail(st.error());
      return walk.Stats();
    }
  }
  tree = walk.Tree(Context::Background());
  return walk.Stats();
}

TEST(WalkCost, ManyWaysToAnEntityWithManyRowsCostItsRowsOnce) {
  // 2^8 = 256 ways to the hub, each its own subtree; the leaf rows are held
  // and visited once, not once per way.
  struct Case {
    std::string name;
    std::uint64_t rows, leaves;
  };
  for (const auto& tc : {Case{"distinct leaves", 3000, 3000}, Case{"ten leaves", 4000, 10}}) {
    SCOPED_TRACE(tc.name);
    Result<std::vector<EntityWithDeps>> tree;
    const auto stats = walkOver(hub(8, tc.rows, tc.leaves), tree);
    ASSERT_TRUE(tree) << tree.error().Text();
    // Each layer's rows, the hub's T-j rows once per place of the hub (256),
    // and the leaf rows once for the first build and once more for the pass
    // that answers the leaves.
    EXPECT_LT(stats.rowsVisited, 2 * tc.rows + 20'000);
    EXPECT_LT(stats.treeRows, tc.rows + 20'000);
    EXPECT_LT(stats.repeatedRows, 20'000u);
    // Every place of the hub shares the one list of leaf rows.
    const RowList* leaves = nullptr;
    std::size_t hubs = 0;
    auto findHubs = [&](auto& self, const std::vector<EntityWithDeps>& groups) -> void {
      for (const auto& g : groups) {
        for (const auto& row : g.Rows) {
          if (g.EntityType == "hub") {
            ++hubs;
            for (const auto& below : row.Dependencies) {
              if (below.EntityType != "leaf") continue;
              if (leaves == nullptr) leaves = &below.Rows;
              EXPECT_EQ(&below.Rows.items(), &leaves->items());
              EXPECT_EQ(below.Rows.size(), tc.rows);
            }
          } else {
            self(self, row.Dependencies.groups());
          }
        }
      }
    };
    findHubs(findHubs, *tree);
    EXPECT_EQ(hubs, 256u);  // one row per way down
    ASSERT_NE(leaves, nullptr);
  }
}

TEST(WalkCost, APassCostsWhatItAddsNotTheTreeAgain) {
  // Every subtree of a chain stays incomplete until its last pass; the walk
  // extends it where a pass adds rows, so its work grows with the entities,
  // not with entities x passes.
  constexpr std::uint64_t kChains = 40;
  for (int depth : {10, 40, 160}) {
    SCOPED_TRACE(depth);
    Result<std::vector<EntityWithDeps>> tree;
    const auto stats = walkOver(chains(kChains, depth), tree);
    ASSERT_TRUE(tree) << tree.error().Text();
    ASSERT_EQ(tree->size(), 1u);
    EXPECT_EQ(tree->at(0).Rows.size(), kChains);
    const std::size_t entities = kChains * depth + kChains + 1;
    // Each entity's place once before its answer and once after it.
    EXPECT_LE(stats.placesBuilt, 2 * entities);
    EXPECT_LE(stats.groupsBuilt, entities);
    EXPECT_LE(stats.rowsVisited, entities);
    EXPECT_LE(stats.visits, 2 * entities);
    EXPECT_EQ(stats.treeRows, entities - 1);
    // Only the first pass, which has nothing to extend, starts from the root.
    EXPECT_EQ(stats.fromRoot, 1u);
  }
}

TEST(WalkCost, PlacesThatAskAboutTheirOwnTypesAreFoundInOneLookUp) {
  // Every way to the hub keeps its own T-j groups, and so asks about its own
  // B-j types: 2^10 places of the hub, each asking about a set of its own.
  Result<std::vector<EntityWithDeps>> tree;
  const auto stats = walkOver(hub(10, 20, 20, true), tree);
  ASSERT_TRUE(tree) << tree.error().Text();
  // Per place of the hub, its groups and their look-ups; a walk that tried
  // the places of the hub one by one would do 2^20 times that.
  EXPECT_LT(stats.visits, 200'000u);
  EXPECT_LT(stats.placesBuilt, 20'000u);
}

TEST(WalkCost, RowsBuiltAgainAreBoundedWithAnErrorNamingTheLimit) {
  Result<std::vector<EntityWithDeps>> tree;
  const auto stats = walkOver(hub(8, 100, 100, true), tree, WalkLimits{.MaxRepeatedRows = 500});
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().Text(),
            "dependency graph too large: more than 500 rows built again for other subtrees of the "
            "same entities (the limit of one walk)");
  EXPECT_GT(stats.repeatedRows, 500u);
}

TEST(WalkCost, ManyTypesUnderOneEntityCostTheirRows) {
  Graph g;
  auto& top = g[{"widget", 1}];
  for (std::uint64_t k = 0; k < 20'000; ++k) top.emplace_back("type-" + std::to_string(k), k);
  Result<std::vector<EntityWithDeps>> tree;
  const auto stats = walkOver(g, tree);
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(tree->size(), 20'000u);
  EXPECT_EQ(stats.repeatedRows, 0u);
  EXPECT_LE(stats.groupsBuilt, 40'001u);  // each group in the pass that finds it and the last
}

// A context that ends once the walk has been asked about count groups.
struct EndingRemote {
  const Graph* g;
  tools::CancelFunc cancel;
  std::size_t endAfter;
  std::atomic<std::size_t> calls{0};

  getDependenciesRemoteFunc Func() {
    return [this](const Context&, const EntityType& t, const ActionType&,
                  const std::vector<std::uint64_t>& ids)
               -> Result<std::vector<tools::entities::Entity>> {
      if (++calls == endAfter) cancel();
      std::map<std::string, tools::entities::Entity> byType;
      for (auto id : ids) {
        auto it = g->find({t, id});
        if (it == g->end()) continue;
        for (const auto& [type, child] : it->second) {
          auto& rec =
              byType.try_emplace(type, tools::entities::Entity{type, "deleted", {}, {}, nullptr})
                  .first->second;
          rec.Rows.push_back(tools::entities::EntityInfo{child, type, {}, id});
        }
      }
      std::vector<tools::entities::Entity> out;
      for (auto& [type, rec] : byType) out.push_back(std::move(rec));
      return out;
    };
  }
};

TEST(WalkBounds, TheBoundHoldsInEveryPhase) {
  const Graph g = hub(6, 5000, 5000, true);
  auto silent = [](const Context&, const EntityType&, const ActionType&,
                   const std::vector<std::uint64_t>&) {
    return Result<std::vector<tools::entities::Entity>>(std::vector<tools::entities::Entity>{});
  };
  // Between the remote calls of a pass: the first pass that asks about
  // several groups (T-1 and U-1) ends after the first of them.
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    EndingRemote manager{&g, cancel, 2};
    Service service(manager.Func(), silent);
    auto tree = service.GetDependencies(ctx, "widget", "deleted", 1);
    ASSERT_FALSE(tree);
    EXPECT_NE(tree.error().Text().find("context canceled"), std::string::npos);
    EXPECT_EQ(manager.calls, 2u);
  }
  // The other phases, each given a context that has ended: a walk that did
  // not look would finish them. Each walk is answered up to the phase.
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  // Answers every layer until the one that holds the hub's leaf rows, which
  // it gives; or every layer, to the end.
  auto answerUntilLeaves = [&](DependencyWalk& walk, bool toTheEnd) {
    for (;;) {
      auto asked = walk.Explore(Context::Background());
      EXPECT_TRUE(asked) << asked.error().Text();
      if (!asked || asked->entities.empty()) return layer{};
      auto next = answerOf(g, *asked);
      if (!toTheEnd && next.entities.back().entityType == "leaf") return next;
      EXPECT_TRUE(walk.Answer(Context::Background(), next, false));
    }
  };
  {
    DependencyWalk walk("widget", "deleted", 1, WalkLimits{});
    auto leaves = answerUntilLeaves(walk, false);
    EXPECT_FALSE(walk.Answer(ended, leaves, false));
    EXPECT_TRUE(walk.Interrupted());
  }
  {
    DependencyWalk walk("widget", "deleted", 1, WalkLimits{});
    auto leaves = answerUntilLeaves(walk, false);
    ASSERT_TRUE(walk.Answer(Context::Background(), leaves, false));
    EXPECT_FALSE(walk.Explore(ended));
    EXPECT_TRUE(walk.Interrupted());
  }
  {
    DependencyWalk walk("widget", "deleted", 1, WalkLimits{});
    answerUntilLeaves(walk, true);
    EXPECT_FALSE(walk.Tree(ended));
    EXPECT_TRUE(walk.Interrupted());
    ASSERT_TRUE(walk.Tree(Context::Background()));
  }
}

}  // namespace
}  // namespace depsvc::dependencies_service
