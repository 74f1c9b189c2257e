/*
 * Tests of the dependency report, driven through the use case with a scripted walk in place of the
 * dependencies service. The mask tests check the shape of the fixed mask table and the
 * exact-string lookup. The fixture's FakeWalk hands back a prepared tree, and Report turns the
 * resulting Response into JSON so that whole reports can be compared as text. Other tests check
 * filing, replacement, de-duplication, the wording of chained errors, and stopping when the
 * context ends, including at the walk's time bound.
 */
#include "platform/backend/service/dependency-service/internal/use-case/dependencies-use-case/dependencies_use_case.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"

namespace depsvc::dependencies_use_case {
namespace {

using dependencies_service::EntityInfoWithDeps;
using dependencies_service::EntityWithDeps;
using tools::Context;
using tools::Result;

// Tree builders: a group of rows, a row with its dependants.
EntityWithDeps G(std::string type, std::vector<EntityInfoWithDeps> rows,
                 std::string action = "deleted") {
  // The group's error text is left empty, so a group counts as failed only when a test sets Err
  // afterwards, as Failures does.
  return EntityWithDeps{std::move(type), std::move(action), std::move(rows), ""};
}
EntityInfoWithDeps R(std::uint64_t id, std::string name, std::vector<EntityWithDeps> deps = {},
                     std::optional<std::string> icon = std::nullopt) {
  // With no dependants the row is a leaf, and with no icon it is written as null in the JSON.
  return EntityInfoWithDeps{id, 0, std::move(name), std::move(icon), std::move(deps)};
}

// Gives the same answer to every request and records each one as "type action id", so a test can
// check what the use case asked for.
class FakeWalk final : public dependencies_service::Interface {
 public:
  Result<std::vector<EntityWithDeps>> answer = std::vector<EntityWithDeps>{};
  // Mutable because GetDependencies is const but must still record each request.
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

  // Always asks about id 1 with action "deleted"; on failure the expectation is recorded and an
  // empty string is returned.
  std::string Report(const std::string& type, std::vector<EntityWithDeps> tree) {
    walk->answer = std::move(tree);
    auto r = useCase->GetDependencies(Context::Background(), type, "deleted", 1);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *tools::json::Marshal(*r) : "";
  }
};

// getMaskForEntity must give exactly the table's rows. dataset-local is the dataset-join mask with
// one dataset-join row in front.
TEST(MaskTest, TablesPerRequestedType) {
  for (const auto& [type, rows] : maskTable()) {
    EXPECT_EQ(getMaskForEntity(type).rows, rows) << type;
  }
  // A data set of one source reports what a joined one does, and the joins
  // built on it first.
  auto local = maskTable().at("dataset-local");
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.front(), (mask{"dataset-join", ""}));
  local.erase(local.begin());
  EXPECT_EQ(local, maskTable().at("dataset-join"));
  EXPECT_EQ(maskTable().at("dataset-column"), maskTable().at("dataset-local"));
  for (const std::string type : {"dashboard-project", "users", "flat-table", "html-editor",
                                 "pivot-table", "report-dataset", "dashboard-layer",
                                 // Exact comparison: case and length matter.
                                 "Group", "group ", ""}) {
    EXPECT_EQ(maskTable().count(type), 0u) << type;
    EXPECT_EQ(getMaskForEntity(type).rows, std::vector<mask>{}) << type;
  }
  // dashboard-project appears only as a replacement in this mask, never as a reported type, so Get
  // finds no row for it.
  auto m = getMaskForEntity("dataset-local");
  ASSERT_NE(m.Get("svg"), nullptr);
  EXPECT_EQ(m.Get("svg")->replacement, "dashboard-project");
  EXPECT_EQ(m.Get("dashboard-project"), nullptr);
}

TEST_F(UseCaseTest, TypeWithoutMaskStillWalksAndGivesEmptyRows) {
  // A type with no mask still asks the walk once for the root, but applyMask pre-creates no keys,
  // so rows is empty.
  EXPECT_EQ(Report("dashboard-project", {G("widget", {R(2, "w")})}), R"({"rows":{}})");
  EXPECT_EQ(walk->asked, std::vector<std::string>{"dashboard-project deleted 1"});
}

TEST_F(UseCaseTest, EveryMaskedTypeIsPresentEvenWhenEmpty) {
  // applyMask creates a key for every mask row before searching, so roles gives an empty users
  // list even for an empty tree.
  EXPECT_EQ(Report("roles", {}), R"({"rows":{"users":[]}})");
  EXPECT_EQ(
      Report("datasource", {G("dataset-local", {R(3, "d", {}, "ic")})}),
      R"({"rows":{"dataset-local":[{"entity_type":"dataset-local","id":3,"name":"d","icon":"ic"}]}})");
}

// dataset-local is masked without a replacement, so its rows are filed and findOnLayer does not
// search below them.
TEST_F(UseCaseTest, SearchEndsAtTheFirstMaskedGroup) {
  // "group": data sets directly under the root; the widget below them is not listed.
  auto json = Report("group", {G("dataset-local", {R(5, "ds", {G("widget", {R(6, "w")})})})});
  EXPECT_EQ(json,
            R"({"rows":{"component":[],"dashboard-project":[],"dataset-join":[],)"
            R"("dataset-local":[{"entity_type":"dataset-local","id":5,"name":"ds","icon":null}],)"
            R"("datasource":[],"global-filter":[],"users":[],"widget":[]}})");
}

// report-dataset has no row in the widget mask, so findOnLayer recurses into its rows and files
// the project found there.
TEST_F(UseCaseTest, UnmaskedGroupsArePassedThrough) {
  auto json =
      Report("widget", {G("report-dataset", {R(2, "r", {G("dashboard-project", {R(7, "p")})})})});
  EXPECT_EQ(
      json,
      R"({"rows":{"dashboard-project":[{"entity_type":"dashboard-project","id":7,"name":"p","icon":null}]}})");
}

// Under the dataset-join mask, flat-table is replaced by dashboard-project. findReplacement files
// project 100 directly below F, then passes through the widget group to reach 101. P files 100
// again because ids are kept apart per key, so it keeps the name p1-again. The six keys are the
// six mask rows.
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

// The component mask files widgets by id alone. Later rows with id 4 are dropped whatever their
// name, icon or action, so the first row wins.
TEST_F(UseCaseTest, SameEntityTwiceIsListedOnceWithItsFirstName) {
  auto json = Report("component", {G("widget", {R(4, "first", {}, "a"), R(4, "second", {}, "b")}),
                                   G("widget", {R(4, "third")}, "any")});
  EXPECT_EQ(json,
            R"({"rows":{"widget":[{"entity_type":"widget","id":4,"name":"first","icon":"a"}]}})");
}

// Each level adds its own prefix, so the error text shows the path the failure took.
TEST_F(UseCaseTest, Failures) {
  walk->answer = tools::Fail(tools::Error("walk failed"));
  auto r = useCase->GetDependencies(Context::Background(), "widget", "deleted", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Text(),
      "dependencies_use_case UseCase GetDependenciesView GetDependencies failed: walk failed");

  auto bad = G("svg", {});
  bad.Err = "oops";
  // The group with the error sits under an unmasked group, so it is reached through findOnLayer
  // recursing into itself.
  walk->answer = std::vector<EntityWithDeps>{G("report-dataset", {R(2, "r", {bad})})};
  r = useCase->GetDependencies(Context::Background(), "widget", "deleted", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "dependencies_use_case UseCase GetDependencies applyMask failed: "
            "dependencies_use_case applyMask findOnLayer failed: "
            "dependencies_use_case findOnLayer findOnLayer failed: svg deleted return error oops");

  // Under dataset-join, svg is replaced, so the error is met inside findReplacement after it
  // passes through the widget group.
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

}  // namespace
}  // namespace depsvc::dependencies_use_case

namespace depsvc::dependencies_use_case {
namespace {

// The masks end with the walk's bound: a walk that ended just in time leaves
// them no time of their own.
TEST(UseCaseBound, TheMasksEndAtTheWalksBoundNamingIt) {
  std::vector<EntityInfoWithDeps> rows;
  for (std::uint64_t id = 1; id <= 3000; ++id) rows.push_back(R(id, "w"));
  const std::vector<EntityWithDeps> tree{G("widget", rows)};

  // The context is cancelled before applyMask runs. The report then fails with the context's own
  // error, while the same tree passes under Background, so the failure comes only from the
  // context.
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  auto table = applyMask(ended, tree, getMaskForEntity("component"));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().Text(),
            "dependencies_use_case applyMask findOnLayer failed: context canceled");
  ASSERT_TRUE(applyMask(Context::Background(), tree, getMaskForEntity("component")));

  // A walk that answers once its context has reached the bound.
  class LateWalk final : public dependencies_service::Interface {
   public:
    explicit LateWalk(std::vector<EntityWithDeps> tree) : tree_(std::move(tree)) {}
    Result<std::vector<EntityWithDeps>> GetDependencies(const Context& ctx, const EntityType&,
                                                        const ActionType&,
                                                        std::uint64_t) const override {
      while (!ctx.Done()) ctx.SleepFor(std::chrono::seconds(10));
      return tree_;
    }

   private:
    std::vector<EntityWithDeps> tree_;
  };
  UseCase useCase(std::make_shared<LateWalk>(tree));
  auto [bounded, cancelBound] =
      dependencies_service::withWalkBound(Context::Background(), std::chrono::milliseconds(50));
  tools::CancelOnExit bound(cancelBound);
  auto got = useCase.GetDependencies(bounded, "component", "deleted", 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Text(),
      "dependencies_use_case UseCase GetDependencies applyMask failed: dependency walk stopped "
      "at its time bound of 0.05s: dependencies_use_case applyMask findOnLayer failed: context "
      "deadline exceeded");
}

}  // namespace
}  // namespace depsvc::dependencies_use_case
