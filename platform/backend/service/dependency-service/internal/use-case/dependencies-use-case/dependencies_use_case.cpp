#include "platform/backend/service/dependency-service/internal/use-case/dependencies-use-case/dependencies_use_case.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace depsvc::dependencies_use_case {

using dependencies_service::EntityWithDeps;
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

tools::Error groupError(const EntityWithDeps& group) {
  return tools::Error(
      fmt::format("{} {} return error {}", group.EntityType, group.ActionType, group.Err));
}

// Files the entity under key unless an entity with its id is there already.
void appendResultIfNotExists(Table& table, const EntityType& key, Entity e) {
  auto& list = table[key];
  for (const auto& have : list) {
    if (have.Id == e.Id) return;
  }
  list.push_back(std::move(e));
}

Status findReplacement(const std::vector<EntityWithDeps>& groups, const EntityType& key,
                       const EntityType& replacement, Table& table) {
  for (const auto& group : groups) {
    if (!group.Err.empty()) return Fail(groupError(group));
    if (group.EntityType == replacement) {
      for (const auto& row : group.Rows) {
        appendResultIfNotExists(table, key, Entity{replacement, row.Id, row.Name, row.Icon});
      }
      continue;
    }
    for (const auto& row : group.Rows) {
      if (auto st = findReplacement(row.Dependencies, key, replacement, table); !st) {
        return Fail(st.error(), "dependencies_use_case findReplacement findReplacement failed");
      }
    }
  }
  return {};
}

Status findOnLayer(const std::vector<EntityWithDeps>& groups, const maskGroups& masks,
                   Table& table) {
  for (const auto& group : groups) {
    if (!group.Err.empty()) return Fail(groupError(group));
    const mask* m = masks.Get(group.EntityType);
    if (m != nullptr && m->replacement.empty()) {
      for (const auto& row : group.Rows) {
        appendResultIfNotExists(table, m->entityType,
                                Entity{m->entityType, row.Id, row.Name, row.Icon});
      }
    } else if (m != nullptr) {
      for (const auto& row : group.Rows) {
        if (auto st = findReplacement(row.Dependencies, m->entityType, m->replacement, table);
            !st) {
          return Fail(st.error(), "dependencies_use_case findOnLayer findReplacement failed");
        }
      }
    } else {
      for (const auto& row : group.Rows) {
        if (auto st = findOnLayer(row.Dependencies, masks, table); !st) {
          return Fail(st.error(), "dependencies_use_case findOnLayer findOnLayer failed");
        }
      }
    }
  }
  return {};
}

}  // namespace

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
  Table table;
  // Every reported type is present, so it is written as an empty list when
  // nothing of it was found.
  for (const auto& row : masks.rows) table[row.entityType];
  if (auto st = findOnLayer(tree, masks, table); !st) {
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
  auto table = applyMask(*tree, getMaskForEntity(entity_type));
  if (!table)
    return Fail(table.error(), "dependencies_use_case UseCase GetDependencies applyMask failed");
  return Response{std::move(*table)};
}

std::unique_ptr<Interface> NewUseCase(
    std::shared_ptr<dependencies_service::Interface> dependencies_service) {
  return std::make_unique<UseCase>(std::move(dependencies_service));
}

}  // namespace depsvc::dependencies_use_case
