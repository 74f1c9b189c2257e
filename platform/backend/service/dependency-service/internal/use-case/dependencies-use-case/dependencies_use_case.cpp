#include "platform/backend/service/dependency-service/internal/use-case/dependencies-use-case/dependencies_use_case.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"

namespace depsvc::dependencies_use_case {

using dependencies_service::EntityWithDeps;
using dependencies_service::StopCheck;
using tools::Context;
using tools::Fail;
using tools::Result;
using tools::Status;

namespace {

// A data set is reported with the filters and widgets built on it and, rather
// than the tables, editors and pictures built on it, with the dashboard
// projects that show those.
const std::vector<mask>& datasetJoinMask() {
  static const std::vector<mask> rows{
      {"global-filter", ""},
      {"widget", ""},
      {"flat-table", "dashboard-project"},
      {"html-editor", "dashboard-project"},
      {"pivot-table", "dashboard-project"},
      {"svg", "dashboard-project"},
  };
  return rows;
}

const std::vector<mask>& datasetLocalMask() {
  static const std::vector<mask> rows = [] {
    std::vector<mask> out{{"dataset-join", ""}};
    const auto& join = datasetJoinMask();
    out.insert(out.end(), join.begin(), join.end());
    return out;
  }();
  return rows;
}

tools::Error groupError(const EntityWithDeps& group) {
  return tools::Error(
      fmt::format("{} {} return error {}", group.EntityType, group.ActionType, group.Err));
}

// The table being filled, with the ids already filed under each key, and
// the lists already searched. The walk shares the dependants of an entity
// reached twice, and the rows of a group that lead to the same subtrees
// under several entities, so one list stands for every way that leads to it;
// searching it again in the same way would file nothing new: each entity it
// holds is already filed, and the first filing wins. So each list is
// searched once per way of searching, which keeps the report's cost to the
// distinct subtrees of the tree, not the ways to them.
struct Filling {
  const maskGroups& masks;
  Table& table;
  StopCheck stop;
  std::map<EntityType, std::unordered_set<std::uint64_t>, std::less<>> filed{};
  // (list, 0) for findOnLayer; (list, 1 + mask row) for findReplacement.
  std::set<std::pair<const void*, std::size_t>> searched{};

  bool firstSearch(const void* list, std::size_t how) { return searched.emplace(list, how).second; }
};

// Files the entity under key unless an entity with its id is there already.
void appendResultIfNotExists(Filling& f, const EntityType& key, Entity e) {
  auto it = f.filed.find(key);
  if (it == f.filed.end()) it = f.filed.emplace(key, std::unordered_set<std::uint64_t>{}).first;
  if (!it->second.insert(e.Id).second) return;
  f.table[key].push_back(std::move(e));
}

Status findReplacement(Filling& f, const std::vector<EntityWithDeps>& groups, const mask& m) {
  const std::size_t how = 1 + static_cast<std::size_t>(&m - f.masks.rows.data());
  if (!f.firstSearch(&groups, how)) return {};
  for (const auto& group : groups) {
    if (!group.Err.empty()) return Fail(groupError(group));
    if (!f.firstSearch(&group.Rows.items(), how)) continue;
    for (const auto& row : group.Rows) {
      if (auto st = f.stop.Step(); !st) return st;
      if (group.EntityType == m.replacement) {
        appendResultIfNotExists(f, m.entityType, Entity{m.replacement, row.Id, row.Name, row.Icon});
      } else if (auto st = findReplacement(f, row.Dependencies.groups(), m); !st) {
        return Fail(st.error(), "dependencies_use_case findReplacement findReplacement failed");
      }
    }
  }
  return {};
}

Status findOnLayer(Filling& f, const std::vector<EntityWithDeps>& groups) {
  if (!f.firstSearch(&groups, 0)) return {};
  for (const auto& group : groups) {
    if (!group.Err.empty()) return Fail(groupError(group));
    if (!f.firstSearch(&group.Rows.items(), 0)) continue;
    const mask* m = f.masks.Get(group.EntityType);
    for (const auto& row : group.Rows) {
      if (auto st = f.stop.Step(); !st) return st;
      if (m != nullptr && m->replacement.empty()) {
        appendResultIfNotExists(f, m->entityType,
                                Entity{m->entityType, row.Id, row.Name, row.Icon});
      } else if (m != nullptr) {
        if (auto st = findReplacement(f, row.Dependencies.groups(), *m); !st) {
          return Fail(st.error(), "dependencies_use_case findOnLayer findReplacement failed");
        }
      } else if (auto st = findOnLayer(f, row.Dependencies.groups()); !st) {
        return Fail(st.error(), "dependencies_use_case findOnLayer findOnLayer failed");
      }
    }
  }
  return {};
}

}  // namespace

const std::map<EntityType, std::vector<mask>, std::less<>>& maskTable() {
  static const std::map<EntityType, std::vector<mask>, std::less<>> table{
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
      {"dataset-join", datasetJoinMask()},
      {"dataset-local", datasetLocalMask()},
      {"dataset-column", datasetLocalMask()},
      {"svg", {{"dashboard-project", ""}}},
      {"theme", {{"dashboard-project", ""}}},
      {"widget", {{"dashboard-project", ""}}},
      {"global-filter", {{"dashboard-project", ""}}},
  };
  return table;
}

const mask* maskGroups::Get(const EntityType& entity_type) const {
  for (const auto& row : rows) {
    if (row.entityType == entity_type) return &row;
  }
  return nullptr;
}

maskGroups getMaskForEntity(const EntityType& entity_type) {
  const auto& table = maskTable();
  auto it = table.find(entity_type);
  if (it == table.end()) return {};
  return maskGroups{it->second};
}

Result<Table> applyMask(const std::vector<EntityWithDeps>& tree, const maskGroups& masks) {
  return applyMask(Context::Background(), tree, masks);
}

Result<Table> applyMask(const Context& ctx, const std::vector<EntityWithDeps>& tree,
                        const maskGroups& masks) {
  Table table;
  // Every reported type is present, so it is written as an empty list when
  // nothing of it was found.
  for (const auto& row : masks.rows) table[row.entityType];
  Filling f{masks, table, StopCheck(ctx)};
  if (auto st = findOnLayer(f, tree); !st) {
    return Fail(st.error(), "dependencies_use_case applyMask findOnLayer failed");
  }
  return table;
}

Result<Response> UseCase::GetDependencies(const Context& ctx, const EntityType& entity_type,
                                          const ActionType& action_type, std::uint64_t id) const {
  auto tree = dependenciesService_->GetDependencies(ctx, entity_type, action_type, id);
  if (!tree) {
    return Fail(tree.error(),
                "dependencies_use_case UseCase GetDependenciesView GetDependencies failed");
  }
  auto table = applyMask(ctx, *tree, getMaskForEntity(entity_type));
  if (!table) {
    return Fail(dependencies_service::stoppedBy(ctx, table.error()),
                "dependencies_use_case UseCase GetDependencies applyMask failed");
  }
  return Response{std::move(*table)};
}

std::unique_ptr<Interface> NewUseCase(
    std::shared_ptr<dependencies_service::Interface> dependencies_service) {
  return std::make_unique<UseCase>(std::move(dependencies_service));
}

}  // namespace depsvc::dependencies_use_case
