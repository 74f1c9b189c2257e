#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_tree.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependency_walk_memo.hpp"

namespace depsvc::dependencies_service {
namespace {

using tools::Context;

// The memo a walk leaves for widget 1 (the requested entity) with projects 2
// and 3 below it, project 3 with project 4 below it: every entity answered,
// every place complete. Places: 0 project 2, 1 project 4, 2 project 3, 3 the
// widget; group places: 0 the widget's projects, 1 project 3's.
WalkMemo answeredMemo() {
  WalkMemo m;
  const auto widget = m.name("widget"), project = m.name("dashboard-project");
  const auto deleted = m.name("deleted");
  m.root = m.nodeOf(widget, deleted, 1);
  const auto p2 = m.nodeOf(project, deleted, 2), p3 = m.nodeOf(project, deleted, 3),
             p4 = m.nodeOf(project, deleted, 4);
  for (auto& n : m.nodes) n.answered = true;
  m.nodes[m.root].children = {{project, deleted, {{p2, "p2", {}}, {p3, "p3", "i3"}}, {}, 1}};
  m.nodes[p3].children = {{project, deleted, {{p4, "p4", {}}}, {}, 1}};
  auto place = [](std::uint32_t node, std::uint32_t height, std::vector<std::uint32_t> groups) {
    return WalkMemo::Place{.node = node, .height = height, .complete = true, .groups = groups};
  };
  auto group = [](std::uint32_t node, std::uint32_t height, std::vector<std::uint32_t> kids) {
    WalkMemo::GroupPlace g;
    g.node = node;
    g.height = height;
    g.complete = true;
    g.kids = std::move(kids);
    return g;
  };
  m.places.push_back(place(p2, 0, {}));
  m.places.push_back(place(p4, 0, {}));
  m.places.push_back(place(p3, 1, {1}));
  m.places.push_back(place(m.root, 2, {0}));
  m.groupPlaces.push_back(group(m.root, 2, {0, 2}));
  m.groupPlaces.push_back(group(p3, 1, {1}));
  m.rootPlace = 3;
  return m;
}

tools::Result<std::vector<EntityWithDeps>> treeOf(WalkMemo& m) {
  WalkStats stats;
  return depsvc::dependencies_service::treeOf(m, Context::Background(), stats);
}

std::string treeText(const std::vector<EntityWithDeps>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += g.EntityType + "[";
    for (const auto& row : g.Rows)
      out += std::to_string(row.Id) + "<" + std::to_string(row.ParentId) + " " +
             treeText(row.Dependencies.groups()) + ",";
    out += "]";
  }
  return out;
}

TEST(WalkTree, ReadsTheMemo) {
  auto m = answeredMemo();
  auto tree = treeOf(m);
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(treeText(*tree), "dashboard-project[2<1 ,3<1 dashboard-project[4<3 ,],]");
  ASSERT_EQ(tree->at(0).Rows.size(), 2u);
  EXPECT_EQ(tree->at(0).Rows[1].Icon, "i3");
}

// Whatever way the memo disagrees with itself, the tree is an error that says
// so, never a wrong tree or a read out of bounds (the sanitizer build would
// stop on one).
TEST(WalkTree, AMemoThatDisagreesWithItselfIsAnErrorNotARead) {
  const std::vector<std::pair<std::string, std::function<void(WalkMemo&)>>> cases = {
      {"fewer kids than rows", [](WalkMemo& m) { m.groupPlaces[0].kids = {0}; }},
      {"more kids than rows",
       [](WalkMemo& m) {
         m.groupPlaces[0].kids = {0, 2, 1};
       }},
      {"a kid of another entity",
       [](WalkMemo& m) {
         m.groupPlaces[0].kids = {0, 1};
       }},
      {"a kid that does not exist",
       [](WalkMemo& m) {
         m.groupPlaces[0].kids = {0, 9};
       }},
      {"a group place of another entity", [](WalkMemo& m) { m.places[3].groups = {1}; }},
      {"a group place that does not exist", [](WalkMemo& m) { m.places[3].groups = {7}; }},
      {"a kid not below its place", [](WalkMemo& m) { m.places[0].height = 2; }},
      {"a cycle of places",
       [](WalkMemo& m) {
         // Project 4 lists project 3 below it, and its place leads back up.
         const auto p3 = m.places[2].node, p4 = m.places[1].node;
         m.nodes[p4].children = {{m.nodes[p3].type, m.nodes[p3].action, {{p3, "p3", {}}}, {}, 1}};
         WalkMemo::GroupPlace back;
         back.node = p4;
         back.height = 2;
         back.complete = true;
         back.kids = {2};
         m.groupPlaces.push_back(std::move(back));
         m.places[1].groups = {2};
       }},
      {"a place not complete", [](WalkMemo& m) { m.places[2].complete = false; }},
      {"a group place not complete", [](WalkMemo& m) { m.groupPlaces[1].complete = false; }},
      {"an entity not answered", [](WalkMemo& m) { m.nodes[m.places[0].node].answered = false; }},
      {"a root place that does not exist", [](WalkMemo& m) { m.rootPlace = 4; }},
      {"rows that came after the place was built",
       [](WalkMemo& m) {
         auto& rows = m.nodes[m.places[0].node].children;
         rows.push_back(m.nodes[m.places[2].node].children[0]);
       }},
  };
  for (const auto& [name, corrupt] : cases) {
    SCOPED_TRACE(name);
    auto m = answeredMemo();
    corrupt(m);
    auto tree = treeOf(m);
    ASSERT_FALSE(tree) << treeText(*tree);
    EXPECT_TRUE(tree.error().Text().starts_with("dependency walk internal error: "))
        << tree.error().Text();
  }
}

// The walk without the services: every exploration gives whom to ask, once
// each, and the answers build the tree.
TEST(WalkPasses, AsksAboutEachEntityOnceAndEndsWithNobodyNew) {
  DependencyWalk walk("widget", "deleted", 1, WalkLimits{});
  auto first = walk.Explore(Context::Background());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->entities.size(), 1u);
  EXPECT_EQ(first->entities[0].entityType, "widget");
  EXPECT_EQ(first->entities[0].entities, (std::vector<entity>{entity{.id = 1}}));

  // Projects 2 and 3 below the widget, and a row for an entity nobody asked
  // about, which belongs to nobody.
  layer answer;
  answer.addEntity("dashboard-project", "deleted", entity{"widget", "deleted", 1, 2, "p2", {}});
  answer.addEntity("dashboard-project", "deleted", entity{"widget", "deleted", 1, 3, "p3", {}});
  answer.addEntity("dashboard-project", "deleted", entity{"widget", "deleted", 7, 8, "p8", {}});
  ASSERT_TRUE(walk.Answer(Context::Background(), answer, false));

  auto second = walk.Explore(Context::Background());
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->entities.size(), 1u);
  EXPECT_EQ(second->entities[0].entities, (std::vector<entity>{entity{.id = 2}, entity{.id = 3}}));

  // The widget depends on project 3 in turn: below project 3 that group is
  // dropped (the widget's type is above it), and nobody is asked about again.
  layer more;
  more.addEntity("widget", "deleted", entity{"dashboard-project", "deleted", 3, 1, "w", {}});
  ASSERT_TRUE(walk.Answer(Context::Background(), more, true));
  auto third = walk.Explore(Context::Background());
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(third->entities.empty());

  auto tree = walk.Tree(Context::Background());
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(treeText(*tree), "dashboard-project[2<1 ,3<1 ,]");
}

}  // namespace
}  // namespace depsvc::dependencies_service
