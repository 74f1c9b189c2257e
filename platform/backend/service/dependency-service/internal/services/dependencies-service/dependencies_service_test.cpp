/*
 * Tests the dependency walk against two scripted remotes, one given to Service as the manager and
 * one as the dashboard service; each answers by entity type and action type and logs every
 * question it gets. WalkTest wires both into a Service and renders trees as JSON. The cases cover
 * the layer-by-layer build, how one pass groups and sorts the records, failing and throwing calls,
 * ending by the caller or by the walk's time bound, the entity and depth limits, and the pruning
 * of types already met on the way down, cycles included. One test runs the walk through the real
 * HTTP clients against fake servers, and a last one checks how layer::addEntity finds or opens
 * groups.
 */
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependencies_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"
#include "tools/remote/http-service/http_service.hpp"
#include "tools/testing/fake-http/fake_http.hpp"

namespace depsvc::dependencies_service {
namespace {

using namespace std::chrono_literals;
using tools::Context;
using tools::Result;
using tools::entities::Entity;
using tools::entities::EntityInfo;

// A scripted remote service: answers by (entity type, action type) from a
// function of the asked ids and records every question.
class FakeRemote {
 public:
  using Answer =
      std::function<Result<std::vector<Entity>>(const Context&, const std::vector<std::uint64_t>&)>;

  // Replaces any earlier answer for the same pair; Func copies the answer at each call, so the
  // newest one set is the one used.
  void On(const std::string& type, const std::string& action, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[{type, action}] = std::move(answer);
  }
  // Answers records of children: parent id -> rows of (type, action).
  void Children(const std::string& type, const std::string& action, const std::string& child_type,
                const std::string& child_action,
                std::map<std::uint64_t, std::vector<EntityInfo>> rows) {
    // Captures rows and the child names by value, so the caller's map may go away. Ids with no
    // entry are skipped, and it always answers exactly one record, even with no rows: asking ids
    // {1, 5} with rows {1: [10, 11]} gives one record of the child type with rows 10 and 11, both
    // with ParentId 1.
    On(type, action, [=](const Context&, const std::vector<std::uint64_t>& ids) {
      Entity record{child_type, child_action, {}, {}, nullptr};
      for (auto id : ids) {
        auto it = rows.find(id);
        if (it == rows.end()) continue;
        // row is a copy, so setting its ParentId to the asked id never changes the captured map
        // between calls.
        for (auto row : it->second) {
          row.ParentId = id;
          record.Rows.push_back(row);
        }
      }
      return Result<std::vector<Entity>>(std::vector<Entity>{record});
    });
  }

  // One question as it was asked: the ids keep the order and repeats the walk sent.
  struct Call {
    std::string type, action;
    std::vector<std::uint64_t> ids;
  };
  // Returns a copy taken under the lock, since the manager's calls run on another thread and may
  // still be adding to the list.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The returned function holds this as a raw pointer, so the fake must outlive any Service built
  // from it; WalkTest declares both fakes before service, so they are built before it and
  // destroyed after it.
  getDependenciesRemoteFunc Func() {
    return [this](const Context& ctx, const EntityType& t, const ActionType& a,
                  const std::vector<std::uint64_t>& ids) -> Result<std::vector<Entity>> {
      // The answer is copied out under the lock and run after it is released, so an answer that
      // blocks until its context ends does not hold up the other service's recording or a read of
      // Calls.
      Answer answer;
      {
        std::lock_guard lock(mu_);
        calls_.push_back({t, a, ids});
        auto it = answers_.find({t, a});
        if (it != answers_.end()) answer = it->second;
      }
      // A pair with no scripted answer gets no records, which brings no rows and so ends that
      // branch of the walk.
      if (!answer) return std::vector<Entity>{};
      return answer(ctx, ids);
    };
  }

 private:
  // Mutable so the const Calls can lock it.
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Answer> answers_;
  std::vector<Call> calls_;
};

// Blocks until ctx ends, as a remote call under a cancelled context does.
FakeRemote::Answer BlockUntilDone(std::atomic<bool>* started = nullptr) {
  // Relies on ctx.SleepFor returning once ctx ends, so the call then fails with the context's own
  // error, wrapped; that is the text the cancellation and bound tests look for. If ctx never ends,
  // it fails after 60s with "not cancelled". started, when given, lets a test wait until this call
  // is under way.
  return [started](const Context& ctx,
                   const std::vector<std::uint64_t>&) -> Result<std::vector<Entity>> {
    if (started) *started = true;
    ctx.SleepFor(60s);
    return tools::Fail(
        ctx.Err().value_or(tools::Error("not cancelled")).Wrap("remote call failed"));
  };
}

// ParentId is left at 0; Children overwrites it with the asked id.
EntityInfo Row(std::uint64_t id, std::string name, std::optional<std::string> icon = std::nullopt) {
  return EntityInfo{id, std::move(name), std::move(icon), 0};
}

// Members are built in declaration order, so service is built from fakes that already exist.
class WalkTest : public ::testing::Test {
 protected:
  FakeRemote manager, dashboards;
  Service service{manager.Func(), dashboards.Func()};

  // Always asks with action "deleted"; on a failed walk it records a test failure and returns an
  // empty string.
  std::string TreeJson(const std::string& type, std::uint64_t id) {
    auto tree = service.GetDependencies(Context::Background(), type, "deleted", id);
    EXPECT_TRUE(tree) << tree.error().Text();
    if (!tree) return "";
    return *tools::json::Marshal(*tree);
  }
};

// Even when nothing depends on the entity, run closes the list with one empty layer because the
// list would otherwise be empty.
TEST_F(WalkTest, NothingDependsGivesOneEmptyLayerAndAnEmptyTree) {
  auto layers = service.GetAllLayersForEntity(Context::Background(), "widget", "deleted", 5);
  ASSERT_TRUE(layers) << layers.error().Text();
  ASSERT_EQ(layers->size(), 1u);
  EXPECT_TRUE((*layers)[0].entities.empty());
  // TreeJson runs a second walk, which is why each service has two calls below: one from each
  // walk.
  EXPECT_EQ(TreeJson("widget", 5), "[]");
  // One pass: each service asked once about the requested entity.
  ASSERT_EQ(manager.Calls().size(), 2u);
  EXPECT_EQ(manager.Calls()[0].type, "widget");
  EXPECT_EQ(manager.Calls()[0].ids, std::vector<std::uint64_t>{5});
  EXPECT_EQ(dashboards.Calls().size(), 2u);
}

// The manager answers dataset-local 1 with widgets 10 and 11, and the dashboard service answers
// widget 10 with project 100. So pass one brings the widgets, pass two asks about {10, 11} in one
// group and brings project 100, and pass three asks about 100 and gets nothing. A row without an
// icon shows "icon":null, and a row with nothing below it has no dependencies key.
TEST_F(WalkTest, BuildsTheTreeFromBothServicesLayerByLayer) {
  manager.Children("dataset-local", "deleted", "widget", "deleted",
                   {{1, {Row(10, "w10", "i"), Row(11, "w11")}}});
  dashboards.Children("widget", "deleted", "dashboard-project", "deleted", {{10, {Row(100, "p")}}});
  EXPECT_EQ(TreeJson("dataset-local", 1),
            R"([{"entity_type":"widget","action_type":"deleted","rows":[)"
            R"({"id":10,"parent_id":1,"name":"w10","icon":"i","dependencies":[)"
            R"({"entity_type":"dashboard-project","action_type":"deleted","rows":[)"
            R"({"id":100,"parent_id":10,"name":"p","icon":null}]}]},)"
            R"({"id":11,"parent_id":1,"name":"w11","icon":null}]}])");
  // Second pass asked about both widgets at once, in layer order.
  auto calls = dashboards.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].type, "widget");
  EXPECT_EQ(calls[1].ids, (std::vector<std::uint64_t>{10, 11}));
}

// One pass run directly on a hand-built layer: ids go out as the group holds them, with 7 twice.
// widget/deleted comes from both services and is kept twice, widget/any is a group of its own, and
// svg has no rows, so it adds no group. Three groups result. byEntityType orders records by type
// (dashboard-project before widget), with the manager's before the dashboard service's within a
// type.
TEST_F(WalkTest, PassKeepsDuplicatesGroupsByTypeAndActionAndSortsByType) {
  layer current;
  current.entities.push_back(
      {"dataset-local", "deleted", {entity{.id = 7}, entity{.id = 7}, entity{.id = 9}}});
  manager.On("dataset-local", "deleted", [](const Context&, const std::vector<std::uint64_t>&) {
    return Result<std::vector<Entity>>(std::vector<Entity>{
        {"widget", "deleted", {EntityInfo{1, "w", {}, 7}}, {}, nullptr},
        {"dashboard-project", "deleted", {EntityInfo{2, "p", {}, 9}}, {}, nullptr}});
  });
  dashboards.On("dataset-local", "deleted", [](const Context&, const std::vector<std::uint64_t>&) {
    return Result<std::vector<Entity>>(
        std::vector<Entity>{{"widget", "any", {EntityInfo{1, "w", {}, 7}}, {}, nullptr},
                            {"widget", "deleted", {EntityInfo{1, "w", {}, 7}}, {}, nullptr},
                            {"svg", "deleted", {}, {}, nullptr}});
  });
  auto pass = service.GetNextLayerEntities(Context::Background(), current);
  ASSERT_TRUE(pass) << pass.error().Text();
  EXPECT_TRUE(pass->anyRow);
  for (auto* f : {&manager, &dashboards}) {
    ASSERT_EQ(f->Calls().size(), 1u);
    EXPECT_EQ(f->Calls()[0].ids, (std::vector<std::uint64_t>{7, 7, 9}));
  }
  // Sorted by type: dashboard-project first; widget/any and widget/deleted are two groups.
  const auto& groups = pass->next.entities;
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].entityType, "dashboard-project");
  std::map<std::string, std::size_t> widgetCounts;
  for (const auto& g : groups) {
    if (g.entityType == "widget") widgetCounts[g.actionType] = g.entities.size();
  }
  EXPECT_EQ(widgetCounts["deleted"], 2u);  // reported by both services, kept twice
  EXPECT_EQ(widgetCounts["any"], 1u);
  // Each entity of the new layer takes the asked group's type and action as its parent's, then the
  // row's ParentId 9, its own id 2, its name, and its icon, which is empty here.
  EXPECT_EQ(groups[0].entities[0], (entity{"dataset-local", "deleted", 9, 2, "p", std::nullopt}));
}

// The only record has no rows, so the first pass adds nothing to the next layer. The walk ends
// there with a single layer, which is empty.
TEST_F(WalkTest, RecordsWithoutRowsEndTheWalk) {
  manager.On("widget", "deleted", [](const Context&, const std::vector<std::uint64_t>&) {
    return Result<std::vector<Entity>>(std::vector<Entity>{{"svg", "deleted", {}, {}, nullptr}});
  });
  auto layers = service.GetAllLayersForEntity(Context::Background(), "widget", "deleted", 1);
  ASSERT_TRUE(layers);
  EXPECT_EQ(layers->size(), 1u);
  EXPECT_TRUE(layers->back().entities.empty());
}

// A record's error text fails the pass. The message names the asked group's type and action
// (dataset-join deleted), not the record's own widget. The error is built from that message alone,
// so its root carries no cause.
TEST_F(WalkTest, RecordWithErrorTextFailsTheCall) {
  manager.Children("widget", "deleted", "dataset-join", "deleted", {{1, {Row(2, "j")}}});
  dashboards.On("dataset-join", "deleted", [](const Context&, const std::vector<std::uint64_t>&) {
    return Result<std::vector<Entity>>(
        std::vector<Entity>{{"widget", "deleted", {}, "boom", nullptr}});
  });
  auto tree = service.GetDependencies(Context::Background(), "widget", "deleted", 1);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().Text(),
            "dependencies_service Service GetDependencies GetAllLayersForEntity failed: "
            "dependencies_service Service GetAllLayersForEntity GetNextLayerEntities failed: "
            "dataset-join deleted return error boom");
  EXPECT_FALSE(tree.error().Root().Cause().has_value());
}

// The manager succeeds and the dashboard service fails, so the whole call fails and the manager's
// project 2 appears nowhere. Each level adds its own wrap, outermost first in the text:
// GetDependencies, run, nextLayerEntities, getDependencies, the ask lambda, then
// getDependenciesByFunc over the remote's message.
TEST_F(WalkTest, OneServiceFailingFailsTheCallAndDropsTheOtherAnswer) {
  manager.Children("widget", "deleted", "dashboard-project", "deleted", {{1, {Row(2, "p")}}});
  dashboards.On("widget", "deleted", [](const Context&, const std::vector<std::uint64_t>&) {
    return Result<std::vector<Entity>>(tools::Fail("dashboard unreachable"));
  });
  auto tree = service.GetDependencies(Context::Background(), "widget", "deleted", 1);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().Text(),
            "dependencies_service Service GetDependencies GetAllLayersForEntity failed: "
            "dependencies_service Service GetAllLayersForEntity GetNextLayerEntities failed: "
            "dependencies_service Service GetDependenciesForLayer getDependencies failed: "
            "dependencies_service Service getDependencies Wait failed: "
            "dependencies_service Service getDependencies getDependenciesByFunc failed: "
            "dependencies_service getDependenciesByFunc getDepsFunc failed: dashboard unreachable");
}

// A remote call that throws, on the walk's own thread or the manager's, fails
// the walk; nothing leaves a thread.
TEST(WalkFailures, ACallThatThrowsFailsTheWalk) {
  // Both sides are tried: the manager's throw happens on its CallThread and the dashboard
  // service's on the walk's own thread. getDependenciesByFunc catches either kind and turns what()
  // into the error text.
  for (bool managerThrows : {true, false}) {
    SCOPED_TRACE(managerThrows ? "manager" : "dashboard service");
    // Fresh fakes per case, so the throwing answer is scripted on one side only.
    FakeRemote manager, dashboards;
    (managerThrows ? manager : dashboards)
        .On("widget", "deleted",
            [](const Context&, const std::vector<std::uint64_t>&) -> Result<std::vector<Entity>> {
              throw std::bad_alloc();
            });
    Service service{manager.Func(), dashboards.Func()};
    auto tree = service.GetDependencies(Context::Background(), "widget", "deleted", 1);
    ASSERT_FALSE(tree);
    EXPECT_TRUE(tree.error().Text().ends_with("getDepsFunc failed: std::bad_alloc"))
        << tree.error().Text();
  }
}

// The manager blocks until its context ends, and the dashboard service fails once the manager has
// started. That failure cancels the group's context and ends the manager's sleep; otherwise the
// call would take the full 60s and miss the 10s check. The dashboard service's error is stored
// before cancel runs, so the manager's later failure does not replace it.
TEST_F(WalkTest, FailureCancelsTheOtherCallOfTheGroup) {
  std::atomic<bool> started{false};
  manager.On("widget", "deleted", BlockUntilDone(&started));
  dashboards.On("widget", "deleted", [&](const Context&, const std::vector<std::uint64_t>&) {
    while (!started) std::this_thread::sleep_for(1ms);
    return Result<std::vector<Entity>>(tools::Fail("dashboard down"));
  });
  auto begin = std::chrono::steady_clock::now();
  auto tree = service.GetDependencies(Context::Background(), "widget", "deleted", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  ASSERT_FALSE(tree);
  // The first failure is the one reported, not the cancelled call.
  EXPECT_NE(tree.error().Text().find("getDepsFunc failed: dashboard down"), std::string::npos)
      << tree.error().Text();
}

// Fifty levels of distinct types: at each level the manager links id to id + 1, so nothing is
// pruned. The dashboard service answers empty for four calls and blocks from the fifth, so the
// walk is stuck in its fifth pass when the caller cancels.
TEST_F(WalkTest, CancellingTheCallerEndsTheWalkPromptly) {
  // A long chain, each level of its own type so the pruning keeps all of it,
  // so the walk is still going when the caller gives up.
  std::atomic<int> dashboardCalls{0};
  for (int level = 0; level < 50; ++level) {
    const std::string type = "t" + std::to_string(level);
    const std::string next = "t" + std::to_string(level + 1);
    manager.On(type, "deleted", [next](const Context&, const std::vector<std::uint64_t>& ids) {
      std::vector<Entity> out{{next, "deleted", {}, {}, nullptr}};
      for (auto id : ids) out[0].Rows.push_back(EntityInfo{id + 1, "w", {}, id});
      return Result<std::vector<Entity>>(out);
    });
    dashboards.On(type, "deleted", [&](const Context& ctx, const std::vector<std::uint64_t>& ids) {
      // The increment comes before the compare: calls 1 to 4 answer nothing, and call 5 and later
      // block.
      if (++dashboardCalls < 5) return Result<std::vector<Entity>>(std::vector<Entity>{});
      return BlockUntilDone()(ctx, ids);
    });
  }
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Waits until the fifth dashboard call has begun, or until ctx has ended anyway, then 20ms more
  // so the cancel lands while that call is blocked.
  std::thread canceller([&, ctx = ctx, cancel = cancel] {
    while (dashboardCalls < 5 && !ctx.Done()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto begin = std::chrono::steady_clock::now();
  auto tree = service.GetDependencies(ctx, "t0", "deleted", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // A walk that failed early must not leave the canceller waiting.
  cancel();
  canceller.join();
  ASSERT_FALSE(tree);
  // The text carries the context's own error, returned by the blocked call's ctx.Err().
  EXPECT_NE(tree.error().Text().find("context canceled"), std::string::npos) << tree.error().Text();
  // The caller ended it, not the walk's own bound.
  EXPECT_EQ(tree.error().Text().find("time bound"), std::string::npos) << tree.error().Text();
}

// withWalkBound puts a 200ms bound on a context that would never end by itself, and the blocked
// manager call ends there. The bound's message sits between GetDependencies' wrap and run's,
// because run passes the already wrapped pass error through stoppedBy. The deadline error of the
// context lies further in.
TEST(WalkBounds, TheWalkEndsAtItsOwnBoundNamingIt) {
  FakeRemote manager, dashboards;
  manager.On("widget", "deleted", BlockUntilDone());
  Service service{manager.Func(), dashboards.Func()};
  auto begin = std::chrono::steady_clock::now();
  // The caller's context never ends but at the bound, as the route's does not.
  auto [ctx, cancel] = withWalkBound(Context::Background(), 200ms);
  // Releases the bound's context when the test ends.
  tools::CancelOnExit bound(cancel);
  auto tree = service.GetDependencies(ctx, "widget", "deleted", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  ASSERT_FALSE(tree);
  EXPECT_TRUE(tree.error().Text().starts_with(
      "dependencies_service Service GetDependencies GetAllLayersForEntity failed: "
      "dependency walk stopped at its time bound of 0.2s: "
      "dependencies_service Service GetAllLayersForEntity GetNextLayerEntities failed: "))
      << tree.error().Text();
  EXPECT_NE(tree.error().Text().find("context deadline exceeded"), std::string::npos);
}

// The requested widget counts as one. So 99 projects make 100 entities and pass, while 100 make
// 101 and are refused. When both services report each project, the rows double to 198 but the
// count does not. Below two svgs, 97 projects plus 2 svgs plus the widget make 100, and the top
// group holds just the 2 svgs; 98 projects make 101.
TEST(WalkBounds, TheEntityLimitCountsDistinctEntities) {
  // The limit is 100 distinct entities, the requested one included, however
  // many times each is reported.
  struct Case {
    std::string name;
    std::uint64_t dependents;  // projects, each reported by...
    bool both;                 // ...both services, or only the manager
    bool viaTwoSvgs;           // below two svgs each, not below the widget
    std::size_t rows;          // rows of the top group; 0 when refused
  };
  const std::vector<Case> cases{
      {"99 dependents: 100 entities", 99, false, false, 99},
      {"100 dependents: 101 entities", 100, false, false, 0},
      {"99 dependents reported twice", 99, true, false, 198},
      {"100 dependents reported twice", 100, true, false, 0},
      {"97 dependents below two parents", 97, false, true, 2},
      {"98 dependents below two parents", 98, false, true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeRemote manager, dashboards;
    std::vector<EntityInfo> projects;
    // Project ids start at 100, so they never meet widget 1 or svgs 2 and 3.
    for (std::uint64_t i = 0; i < tc.dependents; ++i) projects.push_back(Row(100 + i, "p"));
    if (tc.viaTwoSvgs) {
      // Both svgs answer the same projects, so each project is reached under two parents yet
      // counted once.
      manager.Children("widget", "deleted", "svg", "deleted", {{1, {Row(2, "s"), Row(3, "s")}}});
      manager.Children("svg", "deleted", "dashboard-project", "deleted",
                       {{2, projects}, {3, projects}});
    } else {
      for (auto* f : {&manager, &dashboards}) {
        if (f == &dashboards && !tc.both) continue;
        f->Children("widget", "deleted", "dashboard-project", "deleted", {{1, projects}});
      }
    }
    // Only the entity limit is set; every other limit keeps its default.
    Service service{manager.Func(), dashboards.Func(), WalkLimits{.MaxEntities = 100}};
    auto tree = service.GetDependencies(Context::Background(), "widget", "deleted", 1);
    // The refusal text has no GetNextLayerEntities wrap: it comes from walk.Answer, and run
    // returns that error unwrapped when the walk was not interrupted.
    if (tc.rows == 0) {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().Text(),
                "dependencies_service Service GetDependencies GetAllLayersForEntity failed: "
                "dependency graph too large: more than 100 distinct entities (the limit of one "
                "walk)");
      continue;
    }
    ASSERT_TRUE(tree) << tree.error().Text();
    ASSERT_EQ(tree->size(), 1u);
    EXPECT_EQ(tree->at(0).Rows.size(), tc.rows);
  }
}

// Each level has its own type, so pruning keeps all of it. Ten levels fit a MaxDepth of 10, while
// 11 and 30 are refused with the limit named.
TEST(WalkBounds, TooDeepFailsNamingTheLimit) {
  // t0 1 <- t1 2 <- ... <- t<levels>: a tree as deep as its levels, each
  // found by a pass of its own.
  for (int levels : {10, 11, 30}) {
    SCOPED_TRACE(levels);
    FakeRemote manager, dashboards;
    for (int level = 0; level < levels; ++level) {
      // Level L's entity has id L + 1, and its dependant of type t(L + 1) has id L + 2: level 0
      // links t0 1 to t1 2.
      manager.Children("t" + std::to_string(level), "deleted", "t" + std::to_string(level + 1),
                       "deleted", {{static_cast<std::uint64_t>(level + 1), {Row(level + 2, "x")}}});
    }
    Service service{manager.Func(), dashboards.Func(), WalkLimits{.MaxDepth = 10}};
    auto tree = service.GetDependencies(Context::Background(), "t0", "deleted", 1);
    if (levels <= 10) {
      EXPECT_TRUE(tree) << tree.error().Text();
      continue;
    }
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().Text(),
              "dependencies_service Service GetDependencies GetAllLayersForEntity failed: "
              "dependency graph too deep: more than 10 levels (the limit of one walk)");
  }
}

// Two types alternate, so under widget 1 the tree keeps svg 2 and prunes widget 3, since widget is
// already on the way down. Nothing under the pruned part is asked about: the manager gets two
// questions (widget 1, then svg 2) instead of thousands.
TEST_F(WalkTest, ALongChainOfFewTypesCostsAFewPasses) {
  // widget 1 <- svg 2 <- widget 3 <- svg 4 <- ... 3,000 deep: the pruning
  // keeps two levels of it, and nothing below them is asked about.
  for (const auto& [type, next] : {std::pair{"widget", "svg"}, std::pair{"svg", "widget"}}) {
    manager.On(type, "deleted",
               [next = std::string(next)](const Context&, const std::vector<std::uint64_t>& ids) {
                 std::vector<Entity> out{{next, "deleted", {}, {}, nullptr}};
                 for (auto id : ids) {
                   // The chain stops at 3000, so it is finite whatever the pruning does.
                   if (id < 3000) out[0].Rows.push_back(EntityInfo{id + 1, "e", {}, id});
                 }
                 return Result<std::vector<Entity>>(out);
               });
  }
  auto tree = service.GetDependencies(Context::Background(), "widget", "deleted", 1);
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(
      *tools::json::Marshal(*tree),
      R"([{"entity_type":"svg","action_type":"deleted","rows":[{"id":2,"parent_id":1,"name":"e","icon":null}]}])");
  EXPECT_EQ(manager.Calls().size(), 2u);
}

// Both services script the same answers, so every row comes twice per pass. The walk still asks
// each entity once, and the manager sees three questions in all.
TEST_F(WalkTest, CyclesEndAndArePrunedFromTheTree) {
  // group 1 -> users 2 -> group 1 -> ..., and users 2 -> users 3 -> users 2.
  // Both services report everything, so every pass would double without a bound.
  for (auto* f : {&manager, &dashboards}) {
    f->Children("group", "deleted", "users", "deleted", {{1, {Row(2, "u2")}}});
    f->On("users", "deleted", [](const Context&, const std::vector<std::uint64_t>& ids) {
      std::vector<Entity> out{{"group", "deleted", {}, {}, nullptr},
                              {"users", "deleted", {}, {}, nullptr}};
      for (auto id : ids) {
        if (id == 2) {
          out[0].Rows.push_back(EntityInfo{1, "g1", {}, 2});
          out[1].Rows.push_back(EntityInfo{3, "u3", {}, 2});
        } else if (id == 3) {
          out[1].Rows.push_back(EntityInfo{2, "u2", {}, 3});
        }
      }
      return Result<std::vector<Entity>>(out);
    });
  }
  auto layers = service.GetAllLayersForEntity(Context::Background(), "group", "deleted", 1);
  ASSERT_TRUE(layers) << layers.error().Text();
  // The list closes with an empty layer and stays short, because no entity is asked about again.
  EXPECT_LE(layers->size(), 4u);
  EXPECT_TRUE(layers->back().entities.empty());
  // Each entity was asked about once per service.
  EXPECT_EQ(manager.Calls().size(), 3u);

  auto tree = service.GetDependencies(Context::Background(), "group", "deleted", 1);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 1u);
  const auto& users = (*tree)[0];
  EXPECT_EQ(users.EntityType, "users");
  // Both services report u2, so the top group holds it twice, each copy with its own subtree.
  ASSERT_EQ(users.Rows.size(), 2u);  // u2 from both services
  for (const auto& u2 : users.Rows) {
    EXPECT_EQ(u2.Id, 2u);
    // Under u2: its group 1 is dropped (the root's type); users 3 stays (u2's own type).
    ASSERT_EQ(u2.Dependencies.size(), 1u);
    EXPECT_EQ(u2.Dependencies[0].EntityType, "users");
    for (const auto& u3 : u2.Dependencies[0].Rows) {
      EXPECT_EQ(u3.Id, 3u);
      EXPECT_TRUE(u3.Dependencies.empty());  // users below users 3 is dropped
    }
  }
}

// Root dataset-local 1. The dashboard service reports dataset-local 2 directly under it, which is
// kept because it is the root's own type one level down. Under widget 10, dataset-local 3 is
// pruned because that type lies above W, while widget 11 stays because it is W's own type. svg 12
// names parent 999, which is not in the previous layer, so it lands nowhere in the tree.
TEST_F(WalkTest, PrunesTypesAlreadyOnTheWayDown) {
  manager.Children("dataset-local", "deleted", "widget", "deleted", {{1, {Row(10, "W")}}});
  dashboards.Children("dataset-local", "deleted", "dataset-local", "deleted",
                      {{1, {Row(2, "d2")}}});
  manager.On("widget", "deleted", [](const Context&, const std::vector<std::uint64_t>&) {
    return Result<std::vector<Entity>>(std::vector<Entity>{
        {"dataset-local", "deleted", {EntityInfo{3, "d3", {}, 10}}, {}, nullptr},
        {"widget", "deleted", {EntityInfo{11, "w11", {}, 10}}, {}, nullptr},
        // A row whose parent is nobody of the previous layer.
        {"svg", "deleted", {EntityInfo{12, "s", {}, 999}}, {}, nullptr}});
  });
  auto tree = service.GetDependencies(Context::Background(), "dataset-local", "deleted", 1);
  ASSERT_TRUE(tree) << tree.error().Text();
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ((*tree)[0].EntityType, "dataset-local");  // directly under the root: kept
  EXPECT_EQ((*tree)[0].Rows.at(0).Id, 2u);
  ASSERT_EQ((*tree)[1].EntityType, "widget");
  const auto& w = (*tree)[1].Rows.at(0);
  ASSERT_EQ(w.Dependencies.size(), 1u);
  EXPECT_EQ(w.Dependencies[0].EntityType, "widget");
  EXPECT_EQ(w.Dependencies[0].Rows.at(0).Id, 11u);
  // Only svg 12 has the name "s", so its absence from the JSON shows the orphan row was dropped.
  EXPECT_EQ(tools::json::Marshal(*tree)->find("\"s\""), std::string::npos);
}

// The walk over the real clients, against fake manager, dashboard and
// discovery services.
TEST(WalkOverHttpTest, AsksBothServicesThroughTheClients) {
  // Discovery answers each service's back_url with one fake server's base URL, and the recorded
  // requests below show the clients' calls landing there.
  auto discovery = tools::testing::FakeHttpServer::Start();
  auto managerSrv = tools::testing::FakeHttpServer::Start();
  auto dashboardSrv = tools::testing::FakeHttpServer::Start();
  discovery->Route(
      "GET", "/api/v1/discovery/manager",
      {.status = 200, .body = R"({"id":1,"back_url":")" + managerSrv->BaseUrl() + R"(/"})"});
  discovery->Route(
      "GET", "/api/v1/discovery/dashboard",
      {.status = 200, .body = R"({"id":2,"back_url":")" + dashboardSrv->BaseUrl() + R"(/"})"});
  // Datasource 3 has dataset-local 4 below it on the manager and nothing on the dashboard service.
  // For dataset-local 4, the dashboard service answers a widget record with no rows, so the walk
  // ends after that pass.
  managerSrv->Route("GET", "/api/module/v1/entities/datasource/deleted/dependencies",
                    {.status = 200,
                     .body = R"([{"entity_type":"dataset-local","action_type":"deleted",)"
                             R"("rows":[{"id":4,"name":"ds","icon":"db","parent_id":3}]}])"});
  dashboardSrv->Route("GET", "/api/module/v1/entities/datasource/deleted/dependencies",
                      {.status = 200, .body = "[]"});
  managerSrv->Route("GET", "/api/module/v1/entities/dataset-local/deleted/dependencies",
                    {.status = 200, .body = "[]"});
  dashboardSrv->Route(
      "GET", "/api/module/v1/entities/dataset-local/deleted/dependencies",
      {.status = 200, .body = R"([{"entity_type":"widget","action_type":"deleted"}])"});

  auto http = tools::remote::NewHTTPClientService();
  std::shared_ptr<tools::discovery_client::Interface> disc = tools::discovery_client::NewClient(
      http, tools::discovery_client::Config{.DiscoveryAddress = discovery->BaseUrl()});
  auto m = tools::manager_client::NewManagerHTTPClient(http, disc, "dependency-service");
  auto d = tools::dashboard_client::NewDashboardHTTPClient(http, disc, "dependency-service");
  ASSERT_TRUE(m && d);
  auto svc = NewService(*m, *d);
  auto tree = svc->GetDependencies(Context::Background(), "datasource", "deleted", 3);
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(*tools::json::Marshal(*tree),
            R"([{"entity_type":"dataset-local","action_type":"deleted","rows":[)"
            R"({"id":4,"parent_id":3,"name":"ds","icon":"db"}]}])");
  auto reqs = managerSrv->Requests();
  // Two manager requests, one per pass, each with the asked ids in the query and the module name
  // given to the client as a header.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/module/v1/entities/datasource/deleted/dependencies?ids=3");
  EXPECT_EQ(reqs[1].target, "/api/module/v1/entities/dataset-local/deleted/dependencies?ids=4");
  EXPECT_EQ(reqs[0].Header("Module-Name"), "dependency-service");
  EXPECT_EQ(dashboardSrv->RequestCount(), 2u);

  // A failing dashboard service fails the walk.
  dashboardSrv->Route("GET", "/api/module/v1/entities/datasource/deleted/dependencies",
                      {.status = 500});
  // A 500 from the dashboard service on the first pass fails the walk, and the error text carries
  // the dashboard client's own prefix.
  tree = svc->GetDependencies(Context::Background(), "datasource", "deleted", 3);
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().Text().find("getDepsFunc failed: dashboard_client"), std::string::npos)
      << tree.error().Text();
}

}  // namespace
}  // namespace depsvc::dependencies_service

namespace depsvc::dependencies_service {
namespace {

// A layer finds a row's group by type and action through its index, also
// when groups were put in by hand, and however many groups it holds.
TEST(Layer, AddEntityFindsTheGroupOfItsTypeAndActionOrOpensOneAtTheEnd) {
  // Groups put in by hand, like the first widget/deleted and later svg, are found by addEntity
  // just like the ones it opened itself. k from 0 to 99 modulo 40 opens t-0 to t-39 in first-seen
  // order: types 0 to 19 get three ids and 20 to 39 get two. That makes 2 widget groups plus 40
  // plus svg, 43 in all.
  layer l;
  l.entities.push_back(layerEntity{"widget", "deleted", {entity{.id = 1}}});
  l.addEntity("widget", "deleted", entity{.id = 2});
  l.addEntity("widget", "any", entity{.id = 3});
  for (std::uint64_t k = 0; k < 100; ++k)
    l.addEntity("t-" + std::to_string(k % 40), "deleted", entity{.id = k});
  l.entities.push_back(layerEntity{"svg", "deleted", {}});
  l.addEntity("svg", "deleted", entity{.id = 7});
  // widget/any was opened at index 1 before the forty others, and id 4 joins it there rather than
  // opening a new group at the end.
  l.addEntity("widget", "any", entity{.id = 4});

  ASSERT_EQ(l.entities.size(), 43u);
  EXPECT_EQ(l.entities[0].entities, (std::vector<entity>{entity{.id = 1}, entity{.id = 2}}));
  EXPECT_EQ(l.entities[1].actionType, "any");
  EXPECT_EQ(l.entities[1].entities, (std::vector<entity>{entity{.id = 3}, entity{.id = 4}}));
  for (std::size_t t = 0; t < 40; ++t) {
    EXPECT_EQ(l.entities[2 + t].entityType, "t-" + std::to_string(t));
    EXPECT_EQ(l.entities[2 + t].entities.size(), t < 20 ? 3u : 2u);
  }
  EXPECT_EQ(l.entities[42].entityType, "svg");
  EXPECT_EQ(l.entities[42].entities, (std::vector<entity>{entity{.id = 7}}));
}

}  // namespace
}  // namespace depsvc::dependencies_service
