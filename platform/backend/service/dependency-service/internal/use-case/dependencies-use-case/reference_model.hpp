#pragma once
// A reference model of the dependency report, for the tests: scripted graphs
// answered as the two services would, the walk and the masks as first
// written, and a check of the real walk's tree, report and questions
// against it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/backend/service/dependency-service/internal/use-case/dependencies-use-case/dependencies_use_case.hpp"

namespace depsvc::dependencies_use_case::reference_model {

using dependencies_service::EntityInfoWithDeps;
using dependencies_service::EntityWithDeps;
using tools::Context;
using tools::Result;

// The reference follows the walk and the masks step by step as first written:
// every pass asks about every entity of the layer before (duplicates kept),
// the tree is read from the layers by scanning, and groups of a type already
// on the way down are dropped. On data with cycles it stops after as many
// passes as the pruning lets any way down reach (twice the number of types,
// and one more). The walk under test must give the same report while asking
// about each entity once.

// An entity of a scripted graph: its type, id and action ("deleted" unless
// said otherwise).
struct Key {
  std::string type;
  std::uint64_t id = 0;
  std::string action = "deleted";
  friend auto operator<=>(const Key&, const Key&) = default;
};

// A scripted graph: entity -> the entities that depend on it, and which
// service reports each edge (1 manager, 2 dashboard, 3 both). All the
// children of one type under one entity come from the same services with the
// same action, so the order of arrival between the two services does not
// change the report.
struct Edge {
  std::string type;
  std::uint64_t id;
  int by = 1;
  std::string action = "deleted";
};
using Graph = std::map<Key, std::vector<Edge>>;

// A graph written one edge a line: "type action id M|D type action id", the
// entity, the service that lists the dependant (M manager, D dashboard) and
// the dependant.
inline Graph graphOf(const std::vector<std::string>& lines) {
  Graph g;
  for (const auto& line : lines) {
    std::istringstream in(line);
    Key from, to;
    std::string by;
    in >> from.type >> from.action >> from.id >> by >> to.type >> to.action >> to.id;
    EXPECT_TRUE(in && (by == "M" || by == "D")) << line;
    g[from].push_back(Edge{to.type, to.id, by == "M" ? 1 : 2, to.action});
  }
  return g;
}

inline std::string nameOf(const std::string& type, const std::string& action, std::uint64_t id) {
  return action == "deleted" ? type + "-" + std::to_string(id)
                             : type + "-" + action + "-" + std::to_string(id);
}

// What one service answers about ids of one type and action: one record per
// child type and action, in the order first met, rows in the order of the ids.
inline std::vector<tools::entities::Entity> answer(const Graph& g, int service,
                                                   const std::string& type,
                                                   const std::string& action,
                                                   const std::vector<std::uint64_t>& ids) {
  std::vector<tools::entities::Entity> out;
  for (auto id : ids) {
    auto it = g.find(Key{type, id, action});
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

struct RefRow;
struct RefGroup {
  std::string type, action;
  std::vector<RefRow> rows;
};
struct RefRow {
  std::uint64_t id;
  std::vector<RefGroup> deps;
};
struct RefEntry {
  std::string parentType, parentAction;
  std::uint64_t parentId;
  std::uint64_t id;
};
struct RefLayerGroup {
  std::string type, action;
  std::vector<RefEntry> entries;
};
using RefLayer = std::vector<RefLayerGroup>;

inline std::vector<RefLayer> referenceLayers(const Graph& g, const Key& root) {
  std::set<std::string> types{root.type};
  for (const auto& [k, es] : g) {
    types.insert(k.type);
    for (const auto& e : es) types.insert(e.type);
  }
  RefLayer current{{root.type, root.action, {RefEntry{"", "", 0, root.id}}}};
  std::vector<RefLayer> layers;
  for (std::size_t pass = 0; pass < 2 * types.size() + 2; ++pass) {
    RefLayer next;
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
          it->entries.push_back(RefEntry{group.type, group.action, row.ParentId, row.Id});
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
inline std::vector<RefGroup> referenceTree(const std::vector<RefLayer>& layers, const Key& at,
                                           std::size_t k, std::vector<std::string> path) {
  std::vector<RefGroup> groups;
  if (k >= layers.size()) return groups;
  for (const auto& lg : layers[k]) {
    if (std::find(path.begin(), path.end(), lg.type) != path.end()) continue;
    for (const auto& e : lg.entries) {
      if (e.parentType != at.type || e.parentAction != at.action || e.parentId != at.id) continue;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
        return g.type == lg.type && g.action == lg.action;
      });
      if (it == groups.end()) it = groups.insert(groups.end(), {lg.type, lg.action, {}});
      it->rows.push_back(RefRow{e.id, {}});
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.type < b.type; });
  path.push_back(at.type);
  for (auto& g : groups) {
    for (auto& row : g.rows)
      row.deps = referenceTree(layers, Key{g.type, row.id, g.action}, k + 1, path);
  }
  return groups;
}

inline void referenceFile(Table& t, const std::string& key, const RefGroup& g, std::uint64_t id) {
  auto& list = t[key];
  for (const auto& e : list) {
    if (e.Id == id) return;
  }
  list.push_back(Entity{g.type, id, nameOf(g.type, g.action, id), std::nullopt});
}

inline void referenceReplacement(const std::vector<RefGroup>& groups, const mask& m, Table& t) {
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

inline void referenceOnLayer(const std::vector<RefGroup>& groups, const maskGroups& masks,
                             Table& t) {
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

inline void collectAsked(const std::vector<RefGroup>& groups, std::set<Key>& out) {
  for (const auto& g : groups) {
    for (const auto& row : g.rows) {
      out.insert(Key{g.type, row.id, g.action});
      collectAsked(row.deps, out);
    }
  }
}

// A tree as text, "type/action[id deps,...]" per group, to compare the walk's
// tree with the reference's row by row.
inline std::string treeText(const std::vector<RefGroup>& groups) {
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
inline std::string treeText(const std::vector<EntityWithDeps>& groups) {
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
struct RecordingRemote {
  const Graph* g;
  int service;
  std::mutex mu;
  std::vector<std::pair<Key, std::vector<std::uint64_t>>> calls;  // type and action, ids

  dependencies_service::getDependenciesRemoteFunc Func() {
    return
        [this](
            const Context&, const EntityType& t, const ActionType& a,
            const std::vector<std::uint64_t>& ids) -> Result<std::vector<tools::entities::Entity>> {
          std::lock_guard lock(mu);
          calls.push_back({Key{t, 0, a}, ids});
          return answer(*g, service, t, a, ids);
        };
  }
};

class KeepingWalk final : public dependencies_service::Interface {
 public:
  explicit KeepingWalk(dependencies_service::Service walk) : walk_(std::move(walk)) {}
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
inline std::vector<std::size_t> expectLikeTheReference(const Graph& g, const std::string& type,
                                                       std::uint64_t id = 1) {
  const Key root{type, id};
  auto layers = referenceLayers(g, root);
  auto tree = referenceTree(layers, root, 0, {});
  Table want;
  auto masks = getMaskForEntity(type);
  for (const auto& row : masks.rows) want[row.entityType];
  referenceOnLayer(tree, masks, want);

  RecordingRemote manager{&g, 1, {}, {}}, dashboards{&g, 2, {}, {}};
  auto walk = std::make_shared<KeepingWalk>(
      dependencies_service::Service(manager.Func(), dashboards.Func()));
  auto got = NewUseCase(walk)->GetDependencies(Context::Background(), type, "deleted", id);
  if (!got) {
    ADD_FAILURE() << got.error().Text();
    return {};
  }
  EXPECT_EQ(treeText(walk->tree), treeText(tree));
  EXPECT_EQ(*tools::json::Marshal(got->Rows), *tools::json::Marshal(want));

  std::set<Key> expected{root};
  collectAsked(tree, expected);
  std::vector<std::size_t> requests;
  for (auto* remote : {&manager, &dashboards}) {
    std::set<Key> asked;
    for (const auto& [group, ids] : remote->calls) {
      for (auto i : ids) {
        EXPECT_TRUE(asked.insert(Key{group.type, i, group.action}).second)
            << group.type << " " << group.action << " " << i << " asked twice";
      }
    }
    EXPECT_EQ(asked, expected);
    requests.push_back(remote->calls.size());
  }
  return requests;
}

}  // namespace depsvc::dependencies_use_case::reference_model
