// The report over the real walk, compared with the reference model.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/backend/service/dependency-service/internal/use-case/dependencies-use-case/dependencies_use_case.hpp"
#include "platform/backend/service/dependency-service/internal/use-case/dependencies-use-case/reference_model.hpp"

namespace depsvc::dependencies_use_case {
namespace {

using namespace reference_model;

// A ladder of n layers of two entities, each depending on both of the layer
// above, each layer of its own type, projects at the bottom.
Graph ladder(const std::string& top, int n) {
  Graph g;
  auto typeOf = [&](int layer) {
    return layer == n ? std::string("dashboard-project") : "layer-" + std::to_string(layer);
  };
  g[{top, 1}] = {{typeOf(1), 10, 1}, {typeOf(1), 11, 1}};
  for (int l = 1; l < n; ++l) {
    for (std::uint64_t a : {10u * l, 10u * l + 1}) {
      g[{typeOf(l), a}] = {{typeOf(l + 1), 10u * (l + 1), 2},
                           {typeOf(l + 1), 10u * (l + 1) + 1, 2}};
    }
  }
  return g;
}

// A ladder of n layers of two rungs, the rungs of layer j of the types
// "ta-j" and "tb-j", each depending on both rungs of the layer below, with
// one project on top. Every way up has its own set of types, and none of
// them recurs above, so no group is ever pruned: 2^n ways, 2n + 2 entities.
Graph typedLadder(const std::string& bottom, int n) {
  Graph g;
  auto rungs = [](int layer) {
    return std::vector<Edge>{{"ta-" + std::to_string(layer), 10u * layer, 1 + layer % 2},
                             {"tb-" + std::to_string(layer), 10u * layer + 1, 2 - layer % 2}};
  };
  g[{bottom, 1}] = rungs(1);
  for (int l = 1; l <= n; ++l) {
    auto above = l == n ? std::vector<Edge>{{"dashboard-project", 9, 3}} : rungs(l + 1);
    g[{"ta-" + std::to_string(l), 10u * l}] = above;
    g[{"tb-" + std::to_string(l), 10u * l + 1}] = above;
  }
  return g;
}

// The typed ladder with a project on top on which every rung depends again:
// the project asks about every type of the ladder, so below each rung the
// types that happen to be under it change what is pruned above it, and the
// subtrees really are as many as the ways up.
Graph typedLadderLookingDown(int n) {
  Graph g = typedLadder("widget", n);
  auto& top = g[{"dashboard-project", 9}];
  for (int l = 1; l <= n; ++l) {
    top.push_back(Edge{"ta-" + std::to_string(l), 10u * l, 1});
    top.push_back(Edge{"tb-" + std::to_string(l), 10u * l + 1, 1});
  }
  return g;
}

// widget 1, then m layers of two entities (types T-j and U-j), each below
// both of the layer above, then hub 1, which lists a T-j entity for every j,
// `leaves` leaves and, from the dashboard service, a project: 2^m ways to
// the hub, each with its own set of types above it and so its own subtree.
Graph hubWithProject(int m, std::uint64_t leaves) {
  Graph g;
  auto layer = [](int j) {
    return std::vector<Edge>{{"T-" + std::to_string(j), 1}, {"U-" + std::to_string(j), 1}};
  };
  g[{"widget", 1}] = layer(1);
  for (int j = 1; j <= m; ++j) {
    const auto below = j == m ? std::vector<Edge>{{"hub", 1}} : layer(j + 1);
    g[{"T-" + std::to_string(j), 1}] = below;
    g[{"U-" + std::to_string(j), 1}] = below;
  }
  auto& hub = g[{"hub", 1}];
  for (int j = 1; j <= m; ++j) hub.push_back(Edge{"T-" + std::to_string(j), 999});
  for (std::uint64_t k = 1; k <= leaves; ++k) hub.push_back(Edge{"leaf", k});
  hub.push_back(Edge{"dashboard-project", 7, 2});
  return g;
}

// A random graph over many types, cycles and self-loops included, some of
// the types those that the masks report or replace. The same seed gives the
// same graph everywhere (the raw engine output is fixed by the standard).
Graph randomGraph(const std::string& root, std::uint32_t seed, std::size_t entities,
                  std::size_t types) {
  static const std::vector<std::string> named{"widget",     "dashboard-project", "flat-table",
                                              "svg",        "dataset-join",      "global-filter",
                                              "pivot-table"};
  std::mt19937 rng(seed);
  auto typeOf = [&](std::uint64_t id) {
    const auto t = id % types;
    return t < named.size() ? named[t] : "t-" + std::to_string(t);
  };
  Graph g;
  for (std::uint64_t id = 1; id <= entities; ++id) {
    // The requested entity is id 1 of the requested type.
    auto& children = g[{id == 1 ? root : typeOf(id), id}];
    const auto count = id == 1 ? 3 : 1 + rng() % 2;
    std::map<std::string, int> byType;  // one set of services per child type
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint64_t child = 1 + rng() % entities;
      auto [it, added] = byType.try_emplace(typeOf(child), 1 + static_cast<int>(rng() % 3));
      children.push_back(Edge{typeOf(child), child, it->second});
    }
  }
  return g;
}

// A random graph that mixes what real data mix: the three actions, the same
// id under other types, entities that both services list, that hang below
// several parents at different depths and that come back in a later pass
// under a type already met, several entities of one type in one answer, and
// cycles through one or many types. It grows from the requested entity
// (type root, id 1, "deleted"), so every entity in it can be reached; the
// entities past the first 3 * ids have no dependants.
Graph mixedGraph(const std::string& root, std::uint32_t seed, std::size_t ids, std::size_t types) {
  static const std::vector<std::string> named{"widget",     "dashboard-project", "flat-table",
                                              "svg",        "dataset-join",      "global-filter",
                                              "pivot-table"};
  static const std::vector<std::string> actions{"deleted", "affected", "any"};
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto typeName = [](std::size_t t) {
    return t < named.size() ? named[t] : "t-" + std::to_string(t);
  };
  Graph g;
  std::vector<Key> order{Key{root, 1}};
  g[order.front()];
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t count = i == 0 ? 3 + pick(3) : pick(4);
    // One set of services and one action per child type.
    std::map<std::string, std::pair<int, std::string>> byType;
    std::vector<Edge> children;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t id = 1 + pick(ids);
      // An id mostly keeps its type, so that it comes back below others.
      const std::string type = pick(4) == 0 ? typeName(pick(types)) : typeName(id % types);
      const auto& [by, action] =
          byType.try_emplace(type, 1 + static_cast<int>(pick(3)), actions[pick(3)]).first->second;
      children.push_back(Edge{type, id, by, action});
      const Key child{type, id, action};
      if (g.size() < 3 * ids && g.try_emplace(child).second) order.push_back(child);
    }
    g[order[i]] = std::move(children);
  }
  return g;
}

// The walk, keeping the tree it gave the report.
TEST(ReportOverTheWalk, MatchesTheReferenceAndAsksAboutEachEntityOnce) {
  struct Case {
    std::string name;
    std::string type;  // of the requested entity
    Graph g;
    std::size_t requests;  // per service
    std::uint64_t id = 1;  // of the requested entity
  };
  const std::vector<Case> cases = {
      {"entity met again deeper",
       "widget",
       {{{"widget", 1}, {{"dashboard-project", 2, 1}, {"svg", 5, 2}}},
        {{"dashboard-project", 2}, {{"theme", 3, 1}}},
        {{"theme", 3}, {{"dashboard-project", 4, 3}}},
        {{"svg", 5}, {{"html-editor", 6, 2}}},
        {{"html-editor", 6}, {{"theme", 3, 1}}}},
       6},
      {"diamond",
       "dataset-join",
       {{{"dataset-join", 1}, {{"flat-table", 2, 1}, {"pivot-table", 3, 2}}},
        {{"flat-table", 2}, {{"dashboard-project", 4, 3}}},
        {{"pivot-table", 3}, {{"dashboard-project", 4, 1}}}},
       4},
      {"ladder", "widget", ladder("widget", 6), 7},
      {"cycle through two",
       "group",
       {{{"group", 1}, {{"users", 2, 3}}},
        {{"users", 2}, {{"group", 1, 3}, {"users", 3, 1}}},
        {{"users", 3}, {{"users", 2, 2}}}},
       3},
      {"cycle through three",
       "theme",
       {{{"theme", 1}, {{"widget", 2, 1}}},
        {{"widget", 2}, {{"svg", 3, 2}}},
        {{"svg", 3}, {{"theme", 1, 1}, {"dashboard-project", 4, 2}}},
        {{"dashboard-project", 4}, {{"widget", 2, 1}}}},
       4},
      {"self-loop",
       "widget",
       {{{"widget", 1}, {{"widget", 1, 3}, {"dashboard-project", 2, 1}}}},
       2},
      {"replacement over a shared subtree",
       "dataset-local",
       {{{"dataset-local", 1}, {{"dataset-join", 2, 1}, {"flat-table", 3, 1}, {"svg", 4, 2}}},
        {{"dataset-join", 2}, {{"flat-table", 3, 1}}},
        {{"flat-table", 3}, {{"widget", 5, 1}}},
        {{"svg", 4}, {{"widget", 5, 2}}},
        {{"widget", 5}, {{"dashboard-project", 6, 3}, {"dashboard-project", 7, 3}}}},
       6},
      {"typed ladder", "widget", typedLadder("widget", 8), 18},
      {"typed ladder looking down", "widget", typedLadderLookingDown(5), 12},
      {"random graph of many types 1", "dataset-local", randomGraph("dataset-local", 1, 40, 12),
       24},
      {"random graph of many types 2", "widget", randomGraph("widget", 2, 40, 12), 10},
      {"random graph of many types 3", "group", randomGraph("group", 3, 60, 16), 29},
      {"random graph of many types 4", "dataset-join", randomGraph("dataset-join", 4, 60, 16), 24},
      // theme 4 hangs below flat-table 2 with nothing of its type above; the
      // way round through svg and theme 6, found two passes after that part
      // of the tree was finished, reaches flat-table 2 again with a theme
      // above it, where theme 4 is dropped.
      {"a type that recurs only later",
       "widget",
       {{{"widget", 1}, {{"flat-table", 2, 1}, {"svg", 3, 2}}},
        {{"flat-table", 2}, {{"theme", 4, 1}}},
        {{"theme", 4}, {{"dashboard-project", 7, 3}}},
        {{"svg", 3}, {{"html-editor", 5, 2}}},
        {{"html-editor", 5}, {{"theme", 6, 1}}},
        {{"theme", 6}, {{"flat-table", 2, 1}}}},
       7},
      // Graphs met by users. Below the two ext-c entities, pivot-table 18 and
      // dashboard-project 8 come round again through other types.
      {"two ways round through other types", "group",
       graphOf({"group deleted 11 M global-filter affected 14",
                "group deleted 11 M ext-c deleted 10",
                "global-filter affected 14 M global-filter affected 20",
                "global-filter affected 14 D dashboard-layer deleted 6",
                "global-filter affected 14 D dashboard-project deleted 7",
                "dashboard-layer deleted 6 M users any 11", "users any 11 D pivot-table deleted 18",
                "ext-c deleted 10 M pivot-table deleted 7", "pivot-table deleted 7 M users any 4",
                "pivot-table deleted 7 M dashboard-project deleted 8",
                "global-filter affected 20 D pivot-table deleted 18",
                "dashboard-layer deleted 3 M dashboard-layer deleted 19",
                "dashboard-layer deleted 3 D users any 11",
                "pivot-table deleted 18 D dashboard-project deleted 8",
                "pivot-table deleted 18 D dashboard-layer deleted 9",
                "pivot-table deleted 18 M ext-c deleted 18",
                "dashboard-project deleted 8 M dashboard-layer deleted 3"}),
       13, 11},
      {"a project two levels below another of the same type", "dataset-join",
       graphOf({"dataset-join deleted 46 M datasource affected 75",
                "dataset-join deleted 46 D ext-a deleted 217",
                "dataset-join deleted 46 D pivot-table deleted 43",
                "datasource affected 75 M ext-c deleted 629",
                "datasource affected 75 D dashboard-project any 920",
                "pivot-table deleted 43 D pivot-table deleted 74",
                "pivot-table deleted 43 M dashboard-layer deleted 302",
                "dashboard-project any 920 D dashboard-project any 844",
                "ext-c deleted 629 M html-editor deleted 731",
                "dashboard-layer deleted 302 M ext-a deleted 198",
                "dashboard-layer deleted 302 D dashboard-project any 590",
                "ext-a deleted 198 M html-editor deleted 281",
                "html-editor deleted 731 D html-editor deleted 281",
                "html-editor deleted 281 M ext-c deleted 684",
                "html-editor deleted 281 D svg deleted 536",
                "svg deleted 536 D pivot-table deleted 221",
                "svg deleted 536 D dataset-column deleted 485",
                "dataset-column deleted 485 M dataset-column deleted 488",
                "dataset-column deleted 488 D dashboard-layer deleted 779"}),
       18, 46},
      {"projects below projects and a user between them", "widget",
       graphOf({"widget deleted 6 M dashboard-project deleted 11",
                "widget deleted 6 D dataset-local any 15",
                "widget deleted 6 M dashboard-project deleted 2",
                "widget deleted 6 D global-filter affected 8",
                "widget deleted 6 M dashboard-project deleted 7",
                "global-filter affected 8 M users deleted 13",
                "dashboard-project deleted 2 D dashboard-project deleted 3",
                "dashboard-project deleted 2 D dashboard-project deleted 19",
                "dashboard-project deleted 3 D dataset-local any 11",
                "dashboard-project deleted 3 D dashboard-project deleted 17",
                "users deleted 13 M dashboard-project deleted 3",
                "users deleted 13 M dataset-local any 18",
                "dashboard-project deleted 11 M dataset-local any 15",
                "dataset-local any 15 M dataset-local any 7",
                "dataset-local any 15 D users deleted 4",
                "users deleted 4 M dashboard-project deleted 20",
                "dataset-local any 7 D global-filter affected 7",
                "dataset-local any 11 M dataset-local any 20"}),
       11, 6},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(expectLikeTheReference(tc.g, tc.type, tc.id),
              (std::vector<std::size_t>{tc.requests, tc.requests}));
  }
}

std::uint32_t fromEnvironment(const char* name, std::uint32_t otherwise) {
  const char* text = std::getenv(name);
  return text == nullptr ? otherwise : static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

// ZT_WALK_GRAPHS and ZT_WALK_SEED set how many mixed graphs run and the seed
// of the first; scripts/walk-graphs.sh runs many.
TEST(ReportOverTheWalk, RandomGraphsMatchTheReference) {
  // Few types make for much pruning and cycles; many, for long ways that
  // keep their subtrees apart.
  for (std::uint32_t seed = 100; seed < 250; ++seed) {
    const std::size_t entities = 8 + seed % 37;
    const std::size_t types = 2 + seed % 11;
    SCOPED_TRACE(::testing::Message()
                 << "seed " << seed << ", " << entities << " entities, " << types << " types");
    expectLikeTheReference(randomGraph("widget", seed, entities, types), "widget");
  }
  static const std::vector<std::string> roots{"widget", "group", "dataset-join", "dataset-local"};
  const std::uint32_t graphs = fromEnvironment("ZT_WALK_GRAPHS", 60);
  const std::uint32_t first = fromEnvironment("ZT_WALK_SEED", 1);
  std::uint32_t clean = 0;
  for (std::uint32_t seed = first; seed - first < graphs && !HasFailure(); ++seed) {
    const std::size_t ids = 6 + seed % 40;
    const std::size_t types = 2 + seed % 9;
    const auto& root = roots[seed % roots.size()];
    SCOPED_TRACE(::testing::Message() << "mixed graph, seed " << seed << ", " << ids << " ids, "
                                      << types << " types, from " << root);
    expectLikeTheReference(mixedGraph(root, seed, ids, types), root);
    if (!HasFailure()) ++clean;
  }
  std::cout << clean << " of " << graphs << " mixed graphs from seed " << first
            << " match the reference\n";
}

TEST(ReportOverTheWalk, SharedSubtreesKeepALongLadderSmall) {
  // 2^40 ways down; the walk and the report only see 80 entities.
  const Graph g = ladder("widget", 40);
  RecordingRemote manager{&g, 1, {}, {}}, dashboards{&g, 2, {}, {}};
  auto walk = std::make_shared<dependencies_service::Service>(manager.Func(), dashboards.Func());
  auto got = NewUseCase(walk)->GetDependencies(Context::Background(), "widget", "deleted", 1);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(
      *tools::json::Marshal(got->Rows),
      R"({"dashboard-project":[{"entity_type":"dashboard-project","id":400,"name":"dashboard-project-400","icon":null},)"
      R"({"entity_type":"dashboard-project","id":401,"name":"dashboard-project-401","icon":null}]})");
  EXPECT_EQ(manager.calls.size(), 41u);
}

TEST(ReportOverTheWalk, ATypedLadderCostsItsDistinctEntities) {
  // 2^n ways up and 2n + 2 entities; a walk that worked per way would need
  // far more than the room given here.
  for (int n : {20, 40}) {
    SCOPED_TRACE(n);
    const Graph g = typedLadder("widget", n);
    RecordingRemote manager{&g, 1, {}, {}}, dashboards{&g, 2, {}, {}};
    auto walk = std::make_shared<dependencies_service::Service>(
        manager.Func(), dashboards.Func(),
        dependencies_service::WalkLimits{.MaxEntities = 1000, .MaxSubtrees = 1000});
    auto got = NewUseCase(walk)->GetDependencies(Context::Background(), "widget", "deleted", 1);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(
        *tools::json::Marshal(got->Rows),
        R"({"dashboard-project":[{"entity_type":"dashboard-project","id":9,"name":"dashboard-project-9","icon":null}]})");
    // The widget, two groups of one rung per layer, the project.
    EXPECT_EQ(manager.calls.size(), 2u * n + 2);
    EXPECT_EQ(dashboards.calls.size(), 2u * n + 2);
  }
}

TEST(ReportOverTheWalk, AHubReachedOnManyWaysIsAnsweredLikeTheReference) {
  // 2^16 ways to the hub, each its own subtree of the hub's 18 groups: more
  // than a million groups held again, in a few hundred megabytes. Memory
  // that fits is no reason to refuse the walk; its time is the bound's.
  EXPECT_EQ(expectLikeTheReference(hubWithProject(16, 1), "widget"),
            (std::vector<std::size_t>{52, 52}));
}

TEST(ReportOverTheWalk, AGraphThatStillNeedsTooManySubtreesIsRefused) {
  const Graph g = typedLadderLookingDown(12);
  RecordingRemote manager{&g, 1, {}, {}}, dashboards{&g, 2, {}, {}};
  auto walk = std::make_shared<dependencies_service::Service>(
      manager.Func(), dashboards.Func(), dependencies_service::WalkLimits{.MaxSubtrees = 1000});
  auto got = NewUseCase(walk)->GetDependencies(Context::Background(), "widget", "deleted", 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "dependencies_use_case UseCase GetDependenciesView GetDependencies failed: "
            "dependencies_service Service GetDependencies GetAllLayersForEntity failed: "
            "dependency graph too large: more than 1000 distinct subtrees in its tree (the limit "
            "of one walk)");
}

}  // namespace
}  // namespace depsvc::dependencies_use_case
