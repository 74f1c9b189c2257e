#include "platform/backend/service/dependency-service/internal/use-case/dependencies-use-case/dependencies_use_case.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

namespace depsvc::dependencies_use_case {
namespace {

using dependencies_service::EntityInfoWithDeps;
using dependencies_service::EntityWithDeps;
using tools::Context;
using tools::Result;

// Tree builders: a group of rows, a row with its dependants.
EntityWithDeps G(std::string type, std::vector<EntityInfoWithDeps> rows,
                 std::string action = "deleted") {
  return EntityWithDeps{std::move(type), std::move(action), std::move(rows), ""};
}
EntityInfoWithDeps R(std::uint64_t id, std::string name, std::vector<EntityWithDeps> deps = {},
                     std::optional<std::string> icon = std::nullopt) {
  return EntityInfoWithDeps{id, 0, std::move(name), std::move(icon), std::move(deps)};
}

class FakeWalk final : public dependencies_service::Interface {
 public:
  Result<std::vector<EntityWithDeps>> answer = std::vector<EntityWithDeps>{};
  mutable std::vector<std::string> asked;

  Result<std::vector<EntityWithDeps>> GetDependencies(const Context&, const EntityType& t,
                                                      const ActionType& a,
                                                      std::uint64_t id) const override {
    asked.push_back(t + " " + a + " " + std::to_string(id));
    return answer;
  }
};

struct UseCaseTest : ::testing::Test {
  std::shared_ptr<FakeWalk> walk = std::make_shared<FakeWalk>();
  std::unique_ptr<Interface> useCase = NewUseCase(walk);

  std::string Report(const std::string& type, std::vector<EntityWithDeps> tree) {
    walk->answer = std::move(tree);
    auto r = useCase->GetDependencies(Context::Background(), type, "deleted", 1);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *tools::json::Marshal(*r) : "";
  }
};

TEST(MaskTest, TablesPerRequestedType) {
  const std::vector<mask> join{{"global-filter", ""},
                               {"widget", ""},
                               {"flat-table", "dashboard-project"},
                               {"html-editor", "dashboard-project"},
                               {"pivot-table", "dashboard-project"},
                               {"svg", "dashboard-project"}};
  std::vector<mask> local{{"dataset-join", ""}};
  local.insert(local.end(), join.begin(), join.end());
  const std::vector<mask> project{{"dashboard-project", ""}};
  const std::vector<std::pair<std::string, std::vector<mask>>> cases{
      {"group",
       {{"users", ""},
        {"dataset-local", ""},
        {"dataset-join", ""},
        {"datasource", ""},
        {"global-filter", ""},
        {"dashboard-project", ""},
        {"widget", ""},
        {"component", ""}}},
      {"roles", {{"users", ""}}},
      {"component", {{"widget", ""}}},
      {"datasource", {{"dataset-local", ""}}},
      {"dataset-join", join},
      {"dataset-local", local},
      {"dataset-column", local},
      {"svg", project},
      {"theme", project},
      {"widget", project},
      {"global-filter", project},
      {"dashboard-project", {}},
      {"users", {}},
      {"flat-table", {}},
      {"html-editor", {}},
      {"pivot-table", {}},
      {"report-dataset", {}},
      {"dashboard-layer", {}},
      // Exact comparison: case and length matter.
      {"Group", {}},
      {"group ", {}},
      {"", {}},
  };
  for (const auto& [type, rows] : cases) {
    EXPECT_EQ(getMaskForEntity(type).rows, rows) << type;
  }
  auto m = getMaskForEntity("dataset-local");
  ASSERT_NE(m.Get("svg"), nullptr);
  EXPECT_EQ(m.Get("svg")->replacement, "dashboard-project");
  EXPECT_EQ(m.Get("dashboard-project"), nullptr);
}

TEST_F(UseCaseTest, TypeWithoutMaskStillWalksAndGivesEmptyRows) {
  EXPECT_EQ(Report("dashboard-project", {G("widget", {R(2, "w")})}), R"({"rows":{}})");
  EXPECT_EQ(walk->asked, std::vector<std::string>{"dashboard-project deleted 1"});
}

TEST_F(UseCaseTest, EveryMaskedTypeIsPresentEvenWhenEmpty) {
  EXPECT_EQ(Report("roles", {}), R"({"rows":{"users":[]}})");
  EXPECT_EQ(
      Report("datasource", {G("dataset-local", {R(3, "d", {}, "ic")})}),
      R"({"rows":{"dataset-local":[{"entity_type":"dataset-local","id":3,"name":"d","icon":"ic"}]}})");
}

TEST_F(UseCaseTest, SearchEndsAtTheFirstMaskedGroup) {
  // "group": data sets directly under the root; the widget below them is not listed.
  auto json = Report("group", {G("dataset-local", {R(5, "ds", {G("widget", {R(6, "w")})})})});
  EXPECT_EQ(json,
            R"({"rows":{"component":[],"dashboard-project":[],"dataset-join":[],)"
            R"("dataset-local":[{"entity_type":"dataset-local","id":5,"name":"ds","icon":null}],)"
            R"("datasource":[],"global-filter":[],"users":[],"widget":[]}})");
}

TEST_F(UseCaseTest, UnmaskedGroupsArePassedThrough) {
  auto json =
      Report("widget", {G("report-dataset", {R(2, "r", {G("dashboard-project", {R(7, "p")})})})});
  EXPECT_EQ(
      json,
      R"({"rows":{"dashboard-project":[{"entity_type":"dashboard-project","id":7,"name":"p","icon":null}]}})");
}

TEST_F(UseCaseTest, ReplacementReportsTheProjectsBelow) {
  // A flat table F with a project below it and a widget with another project below that.
  auto tree = std::vector<EntityWithDeps>{
      G("flat-table",
        {R(10, "F",
           {G("dashboard-project", {R(100, "p1")}),
            G("widget", {R(11, "w", {G("dashboard-project", {R(101, "p2", {}, "i2")})})})})}),
      G("pivot-table", {R(20, "P", {G("dashboard-project", {R(100, "p1-again")})})}),
  };
  walk->answer = tree;
  auto r = useCase->GetDependencies(Context::Background(), "dataset-join", "deleted", 1);
  ASSERT_TRUE(r) << r.error().Text();
  const auto& rows = r->Rows;
  EXPECT_EQ(rows.at("flat-table"),
            (std::vector<Entity>{{"dashboard-project", 100, "p1", std::nullopt},
                                 {"dashboard-project", 101, "p2", "i2"}}));
  EXPECT_EQ(rows.at("pivot-table"),
            (std::vector<Entity>{{"dashboard-project", 100, "p1-again", std::nullopt}}));
  EXPECT_TRUE(rows.at("widget").empty());  // the widget below F is not reported
  EXPECT_TRUE(rows.at("html-editor").empty());
  EXPECT_EQ(rows.size(), 6u);
}

TEST_F(UseCaseTest, SameEntityTwiceIsListedOnceWithItsFirstName) {
  auto json = Report("component", {G("widget", {R(4, "first", {}, "a"), R(4, "second", {}, "b")}),
                                   G("widget", {R(4, "third")}, "any")});
  EXPECT_EQ(json,
            R"({"rows":{"widget":[{"entity_type":"widget","id":4,"name":"first","icon":"a"}]}})");
}

TEST_F(UseCaseTest, Failures) {
  walk->answer = tools::Fail(tools::Error("walk failed"));
  auto r = useCase->GetDependencies(Context::Background(), "widget", "deleted", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Text(),
      "dependencies_use_case UseCase GetDependenciesView GetDependencies failed: walk failed");

  auto bad = G("svg", {});
  bad.Err = "oops";
  walk->answer = std::vector<EntityWithDeps>{G("report-dataset", {R(2, "r", {bad})})};
  r = useCase->GetDependencies(Context::Background(), "widget", "deleted", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "dependencies_use_case UseCase GetDependencies applyMask failed: "
            "dependencies_use_case applyMask findOnLayer failed: "
            "dependencies_use_case findOnLayer findOnLayer failed: svg deleted return error oops");

  walk->answer =
      std::vector<EntityWithDeps>{G("svg", {R(2, "s", {G("widget", {R(3, "w", {bad})})})})};
  r = useCase->GetDependencies(Context::Background(), "dataset-join", "deleted", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "dependencies_use_case UseCase GetDependencies applyMask failed: "
            "dependencies_use_case applyMask findOnLayer failed: "
            "dependencies_use_case findOnLayer findReplacement failed: "
            "dependencies_use_case findReplacement findReplacement failed: svg deleted return "
            "error oops");
}

// ---- the report over the real walk, against a reference model ---------------
//
// The reference follows the walk and the masks step by step as first written:
// every pass asks about every entity of the layer before (duplicates kept),
// the tree is read from the layers by scanning, and groups of a type already
// on the way down are dropped. On data with cycles it stops after as many
// passes as the pruning lets any way down reach (twice the number of types,
// and one more). The walk under test must give the same report while asking
// about each entity once.

// An entity of a scripted graph: its type, id and action ("deleted" unless
// said otherwise).
struct key {
  std::string type;
  std::uint64_t id = 0;
  std::string action = "deleted";
  friend auto operator<=>(const key&, const key&) = default;
};

// A scripted graph: entity -> the entities that depend on it, and which
// service reports each edge (1 manager, 2 dashboard, 3 both). All the
// children of one type under one entity come from the same services with the
// same action, so the order of arrival between the two services does not
// change the report.
struct edge {
  std::string type;
  std::uint64_t id;
  int by = 1;
  std::string action = "deleted";
};
using graph = std::map<key, std::vector<edge>>;

// A graph written one edge a line: "type action id M|D type action id", the
// entity, the service that lists the dependant (M manager, D dashboard) and
// the dependant.
graph graphOf(const std::vector<std::string>& lines) {
  graph g;
  for (const auto& line : lines) {
    std::istringstream in(line);
    key from, to;
    std::string by;
    in >> from.type >> from.action >> from.id >> by >> to.type >> to.action >> to.id;
    EXPECT_TRUE(in && (by == "M" || by == "D")) << line;
    g[from].push_back(edge{to.type, to.id, by == "M" ? 1 : 2, to.action});
  }
  return g;
}

std::string nameOf(const std::string& type, const std::string& action, std::uint64_t id) {
  return action == "deleted" ? type + "-" + std::to_string(id)
                             : type + "-" + action + "-" + std::to_string(id);
}

// What one service answers about ids of one type and action: one record per
// child type and action, in the order first met, rows in the order of the ids.
std::vector<tools::entities::Entity> answer(const graph& g, int service, const std::string& type,
                                            const std::string& action,
                                            const std::vector<std::uint64_t>& ids) {
  std::vector<tools::entities::Entity> out;
  for (auto id : ids) {
    auto it = g.find(key{type, id, action});
    if (it == g.end()) continue;
    for (const auto& e : it->second) {
      if ((e.by & service) == 0) continue;
      auto rec = std::find_if(out.begin(), out.end(), [&](const auto& r) {
        return r.EntityType == e.type && r.ActionType == e.action;
      });
      if (rec == out.end())
        rec = out.insert(out.end(), tools::entities::Entity{e.type, e.action, {}, {}, nullptr});
      rec->Rows.push_back(
          tools::entities::EntityInfo{e.id, nameOf(e.type, e.action, e.id), std::nullopt, id});
    }
  }
  return out;
}

struct refRow;
struct refGroup {
  std::string type, action;
  std::vector<refRow> rows;
};
struct refRow {
  std::uint64_t id;
  std::vector<refGroup> deps;
};
struct refEntry {
  std::string parentType, parentAction;
  std::uint64_t parentId;
  std::uint64_t id;
};
struct refLayerGroup {
  std::string type, action;
  std::vector<refEntry> entries;
};
using refLayer = std::vector<refLayerGroup>;

std::vector<refLayer> referenceLayers(const graph& g, const key& root) {
  std::set<std::string> types{root.type};
  for (const auto& [k, es] : g) {
    types.insert(k.type);
    for (const auto& e : es) types.insert(e.type);
  }
  refLayer current{{root.type, root.action, {refEntry{"", "", 0, root.id}}}};
  std::vector<refLayer> layers;
  for (std::size_t pass = 0; pass < 2 * types.size() + 2; ++pass) {
    refLayer next;
    // The same entity below the same parent twice in one layer only repeats
    // a row of the tree, which the report drops again; it is held once so
    // that a cycle does not double the layers on every pass.
    std::set<std::tuple<std::string, std::string, std::string, std::string, std::uint64_t,
                        std::uint64_t>>
        held;
    bool anyRow = false;
    for (const auto& group : current) {
      std::vector<std::uint64_t> ids;
      for (const auto& e : group.entries) ids.push_back(e.id);
      auto records = answer(g, 1, group.type, group.action, ids);
      auto more = answer(g, 2, group.type, group.action, ids);
      records.insert(records.end(), more.begin(), more.end());
      std::stable_sort(records.begin(), records.end(),
                       [](const auto& a, const auto& b) { return a.EntityType < b.EntityType; });
      for (const auto& r : records) {
        for (const auto& row : r.Rows) {
          anyRow = true;
          if (!held.insert(
                       {r.EntityType, r.ActionType, group.type, group.action, row.ParentId, row.Id})
                   .second)
            continue;
          auto it = std::find_if(next.begin(), next.end(), [&](const auto& n) {
            return n.type == r.EntityType && n.action == r.ActionType;
          });
          if (it == next.end()) it = next.insert(next.end(), {r.EntityType, r.ActionType, {}});
          it->entries.push_back(refEntry{group.type, group.action, row.ParentId, row.Id});
        }
      }
    }
    layers.push_back(next);
    if (!anyRow) break;
    current = std::move(next);
  }
  return layers;
}

// Groups of a type on the way down are dropped after they were read; reading
// them first would change nothing but the time, so they are skipped here.
// path: the types above at, which drop its groups of the same types.
std::vector<refGroup> referenceTree(const std::vector<refLayer>& layers, const key& at,
                                    std::size_t k, std::vector<std::string> path) {
  std::vector<refGroup> groups;
  if (k >= layers.size()) return groups;
  for (const auto& lg : layers[k]) {
    if (std::find(path.begin(), path.end(), lg.type) != path.end()) continue;
    for (const auto& e : lg.entries) {
      if (e.parentType != at.type || e.parentAction != at.action || e.parentId != at.id) continue;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
        return g.type == lg.type && g.action == lg.action;
      });
      if (it == groups.end()) it = groups.insert(groups.end(), {lg.type, lg.action, {}});
      it->rows.push_back(refRow{e.id, {}});
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.type < b.type; });
  path.push_back(at.type);
  for (auto& g : groups) {
    for (auto& row : g.rows)
      row.deps = referenceTree(layers, key{g.type, row.id, g.action}, k + 1, path);
  }
  return groups;
}

void referenceFile(Table& t, const std::string& key, const refGroup& g, std::uint64_t id) {
  auto& list = t[key];
  for (const auto& e : list) {
    if (e.Id == id) return;
  }
  list.push_back(Entity{g.type, id, nameOf(g.type, g.action, id), std::nullopt});
}

void referenceReplacement(const std::vector<refGroup>& groups, const mask& m, Table& t) {
  for (const auto& g : groups) {
    for (const auto& row : g.rows) {
      if (g.type == m.replacement) {
        referenceFile(t, m.entityType, g, row.id);
      } else {
        referenceReplacement(row.deps, m, t);
      }
    }
  }
}

void referenceOnLayer(const std::vector<refGroup>& groups, const maskGroups& masks, Table& t) {
  for (const auto& g : groups) {
    const mask* m = masks.Get(g.type);
    for (const auto& row : g.rows) {
      if (m != nullptr && m->replacement.empty()) {
        referenceFile(t, m->entityType, g, row.id);
      } else if (m != nullptr) {
        referenceReplacement(row.deps, *m, t);
      } else {
        referenceOnLayer(row.deps, masks, t);
      }
    }
  }
}

void collectAsked(const std::vector<refGroup>& groups, std::set<key>& out) {
  for (const auto& g : groups) {
    for (const auto& row : g.rows) {
      out.insert(key{g.type, row.id, g.action});
      collectAsked(row.deps, out);
    }
  }
}

// A tree as text, "type/action[id deps,...]" per group, to compare the walk's
// tree with the reference's row by row.
std::string treeText(const std::vector<refGroup>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += g.type + "/" + g.action + "[";
    for (const auto& row : g.rows) out += std::to_string(row.id) + " " + treeText(row.deps) + ",";
    out += "]";
  }
  return out;
}
// A row that both services report stands twice in the walk's group and once
// in the reference's; it is read once here.
std::string treeText(const std::vector<EntityWithDeps>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += g.EntityType + "/" + g.ActionType + "[";
    std::set<std::uint64_t> listed;
    for (const auto& row : g.Rows) {
      if (listed.insert(row.Id).second)
        out += std::to_string(row.Id) + " " + treeText(row.Dependencies.groups()) + ",";
    }
    out += "]";
  }
  return out;
}

// A remote function over a graph that records what it was asked.
struct recordingRemote {
  const graph* g;
  int service;
  std::mutex mu;
  std::vector<std::pair<key, std::vector<std::uint64_t>>> calls;  // type and action, ids

  dependencies_service::getDependenciesRemoteFunc Func() {
    return
        [this](
            const Context&, const EntityType& t, const ActionType& a,
            const std::vector<std::uint64_t>& ids) -> Result<std::vector<tools::entities::Entity>> {
          std::lock_guard lock(mu);
          calls.push_back({key{t, 0, a}, ids});
          return answer(*g, service, t, a, ids);
        };
  }
};

// A ladder of n layers of two entities, each depending on both of the layer
// above, each layer of its own type, projects at the bottom.
graph ladder(const std::string& top, int n) {
  graph g;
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
graph typedLadder(const std::string& bottom, int n) {
  graph g;
  auto rungs = [](int layer) {
    return std::vector<edge>{{"ta-" + std::to_string(layer), 10u * layer, 1 + layer % 2},
                             {"tb-" + std::to_string(layer), 10u * layer + 1, 2 - layer % 2}};
  };
  g[{bottom, 1}] = rungs(1);
  for (int l = 1; l <= n; ++l) {
    auto above = l == n ? std::vector<edge>{{"dashboard-project", 9, 3}} : rungs(l + 1);
    g[{"ta-" + std::to_string(l), 10u * l}] = above;
    g[{"tb-" + std::to_string(l), 10u * l + 1}] = above;
  }
  return g;
}

// The typed ladder with a project on top on which every rung depends again:
// the project asks about every type of the ladder, so below each rung the
// types that happen to be under it change what is pruned above it, and the
// subtrees really are as many as the ways up.
graph typedLadderLookingDown(int n) {
  graph g = typedLadder("widget", n);
  auto& top = g[{"dashboard-project", 9}];
  for (int l = 1; l <= n; ++l) {
    top.push_back(edge{"ta-" + std::to_string(l), 10u * l, 1});
    top.push_back(edge{"tb-" + std::to_string(l), 10u * l + 1, 1});
  }
  return g;
}

// A random graph over many types, cycles and self-loops included, some of
// the types those that the masks report or replace. The same seed gives the
// same graph everywhere (the raw engine output is fixed by the standard).
graph randomGraph(const std::string& root, std::uint32_t seed, std::size_t entities,
                  std::size_t types) {
  static const std::vector<std::string> named{"widget",     "dashboard-project", "flat-table",
                                              "svg",        "dataset-join",      "global-filter",
                                              "pivot-table"};
  std::mt19937 rng(seed);
  auto typeOf = [&](std::uint64_t id) {
    const auto t = id % types;
    return t < named.size() ? named[t] : "t-" + std::to_string(t);
  };
  graph g;
  for (std::uint64_t id = 1; id <= entities; ++id) {
    // The requested entity is id 1 of the requested type.
    auto& children = g[{id == 1 ? root : typeOf(id), id}];
    const auto count = id == 1 ? 3 : 1 + rng() % 2;
    std::map<std::string, int> byType;  // one set of services per child type
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint64_t child = 1 + rng() % entities;
      auto [it, added] = byType.try_emplace(typeOf(child), 1 + static_cast<int>(rng() % 3));
      children.push_back(edge{typeOf(child), child, it->second});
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
graph mixedGraph(const std::string& root, std::uint32_t seed, std::size_t ids, std::size_t types) {
  static const std::vector<std::string> named{"widget",     "dashboard-project", "flat-table",
                                              "svg",        "dataset-join",      "global-filter",
                                              "pivot-table"};
  static const std::vector<std::string> actions{"deleted", "affected", "any"};
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto typeName = [](std::size_t t) {
    return t < named.size() ? named[t] : "t-" + std::to_string(t);
  };
  graph g;
  std::vector<key> order{key{root, 1}};
  g[order.front()];
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t count = i == 0 ? 3 + pick(3) : pick(4);
    // One set of services and one action per child type.
    std::map<std::string, std::pair<int, std::string>> byType;
    std::vector<edge> children;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t id = 1 + pick(ids);
      // An id mostly keeps its type, so that it comes back below others.
      const std::string type = pick(4) == 0 ? typeName(pick(types)) : typeName(id % types);
      const auto& [by, action] =
          byType.try_emplace(type, 1 + static_cast<int>(pick(3)), actions[pick(3)]).first->second;
      children.push_back(edge{type, id, by, action});
      const key child{type, id, action};
      if (g.size() < 3 * ids && g.try_emplace(child).second) order.push_back(child);
    }
    g[order[i]] = std::move(children);
  }
  return g;
}

// The walk, keeping the tree it gave the report.
class keepingWalk final : public dependencies_service::Interface {
 public:
  explicit keepingWalk(dependencies_service::Service walk) : walk_(std::move(walk)) {}
  mutable std::vector<EntityWithDeps> tree;

  Result<std::vector<EntityWithDeps>> GetDependencies(const Context& ctx, const EntityType& t,
                                                      const ActionType& a,
                                                      std::uint64_t id) const override {
    auto got = walk_.GetDependencies(ctx, t, a, id);
    if (got) tree = *got;
    return got;
  }

 private:
  dependencies_service::Service walk_;
};

// Runs the walk and the report over g from the entity (type, id, "deleted")
// and compares both with the reference: the tree row by row, the report, and
// that each entity the reference tree holds was asked about once per
// service, and nothing else. Gives the number of requests each service got.
std::vector<std::size_t> expectLikeTheReference(const graph& g, const std::string& type,
                                                std::uint64_t id = 1) {
  const key root{type, id};
  auto layers = referenceLayers(g, root);
  auto tree = referenceTree(layers, root, 0, {});
  Table want;
  auto masks = getMaskForEntity(type);
  for (const auto& row : masks.rows) want[row.entityType];
  referenceOnLayer(tree, masks, want);

  recordingRemote manager{&g, 1, {}, {}}, dashboards{&g, 2, {}, {}};
  auto walk = std::make_shared<keepingWalk>(
      dependencies_service::Service(manager.Func(), dashboards.Func()));
  auto got = NewUseCase(walk)->GetDependencies(Context::Background(), type, "deleted", id);
  if (!got) {
    ADD_FAILURE() << got.error().Text();
    return {};
  }
  EXPECT_EQ(treeText(walk->tree), treeText(tree));
  EXPECT_EQ(*tools::json::Marshal(got->Rows), *tools::json::Marshal(want));

  std::set<key> expected{root};
  collectAsked(tree, expected);
  std::vector<std::size_t> requests;
  for (auto* remote : {&manager, &dashboards}) {
    std::set<key> asked;
    for (const auto& [group, ids] : remote->calls) {
      for (auto i : ids) {
        EXPECT_TRUE(asked.insert(key{group.type, i, group.action}).second)
            << group.type << " " << group.action << " " << i << " asked twice";
      }
    }
    EXPECT_EQ(asked, expected);
    requests.push_back(remote->calls.size());
  }
  return requests;
}

TEST(ReportOverTheWalk, MatchesTheReferenceAndAsksAboutEachEntityOnce) {
  struct Case {
    std::string name;
    std::string type;  // of the requested entity
    graph g;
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
  const graph g = ladder("widget", 40);
  recordingRemote manager{&g, 1, {}, {}}, dashboards{&g, 2, {}, {}};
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
    const graph g = typedLadder("widget", n);
    recordingRemote manager{&g, 1, {}, {}}, dashboards{&g, 2, {}, {}};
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

TEST(ReportOverTheWalk, AGraphThatStillNeedsTooManySubtreesIsRefused) {
  const graph g = typedLadderLookingDown(12);
  recordingRemote manager{&g, 1, {}, {}}, dashboards{&g, 2, {}, {}};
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
