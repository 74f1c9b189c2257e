// One dependency report over a generated graph, answered by in-process fakes
// of the manager and dashboard services; prints the time, the peak memory of
// the process and what was asked. Run once per graph by
// bench/dependency-walk.sh, which prints the figures side by side.
//
//   dependency-walk-bench entities <n>   data set <- n/2 widgets (manager),
//                                        each <- one project (dashboard)
//   dependency-walk-bench ladder <n>     widget <- n layers of two entities,
//                                        each depending on both of the layer
//                                        above, each layer of its own type
//   dependency-walk-bench fan <n>        widget <- n projects (manager)
//   dependency-walk-bench typed-ladder <n>
//                                        widget <- n layers of two rungs of
//                                        the types ta-j and tb-j, each
//                                        depending on both rungs below, with
//                                        one project on top
//   dependency-walk-bench fan-chain <n>  widget <- 300,000 projects, the
//                                        first of which <- a chain of n
//                                        entities, each of its own type
//   dependency-walk-bench hub <m> <r> [<d>]
//                                        widget 1 <- m layers {T-j 1, U-j 1},
//                                        each below both of the layer above,
//                                        <- hub 1 <- {T-j 999 for every j}
//                                        and r leaf rows naming d distinct
//                                        leaves (default r): 2^m ways lead
//                                        to the hub, each with its own types
//   dependency-walk-bench asks <m>       the hub of m layers without leaves,
//                                        each T-j 999 <- B-j 1 <- B-j 2 <-
//                                        B-j 1: each place of the hub asks
//                                        about its own set of types
//   dependency-walk-bench types <n>      widget 1 <- n entities, each of a
//                                        type of its own
//   dependency-walk-bench chains <w> <d> widget 1 <- w entities of type c-0
//                                        (manager), each <- one entity of
//                                        type c-1, and so on to c-<d-1>,
//                                        each of which <- one project of its
//                                        own (dashboard): w x d + w + 1
//                                        entities, one pass per level
//   ... + project                        after hub: the hub also lists one
//                                        project (dashboard)
//
// Only the manager lists dependants. The walk has no time bound unless
// -t <seconds> gives one (the service's walk_timeout), so that a slow walk
// shows what it costs rather than the bound.

#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependencies_service.hpp"
#include "platform/backend/service/dependency-service/internal/use-case/dependencies-use-case/dependencies_use_case.hpp"
// Built on earlier revisions too (bench/dependency-walk.sh), whose walk took
// its time bound among its limits.
#if __has_include( \
    "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp")
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"
#define WALK_BOUND_OF_THE_REPORT 1
#endif

namespace {

using depsvc::dependencies_service::ActionType;
using depsvc::dependencies_service::EntityType;
using tools::Context;
using tools::Result;
using tools::entities::Entity;
using tools::entities::EntityInfo;

std::atomic<std::size_t> calls{0};

// CPU time of the process so far (user and system), in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Peak resident memory of this process in MiB.
double peakMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
  }
  return 0;
}

using Remote = std::function<Result<std::vector<Entity>>(
    const Context&, const EntityType&, const ActionType&, const std::vector<std::uint64_t>&)>;

constexpr std::uint64_t kProjectBase = 10'000'000;

// The services answer about each id once, however often it is listed, as a
// look-up by "parent id in (...)" does.
std::vector<std::uint64_t> distinct(const std::vector<std::uint64_t>& ids) {
  std::vector<std::uint64_t> out;
  std::unordered_set<std::uint64_t> seen;
  for (auto id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// A service that knows of nobody depending on anything.
Remote silent() {
  return
      [](const Context&, const EntityType&, const ActionType&, const std::vector<std::uint64_t>&) {
        ++calls;
        return Result<std::vector<Entity>>(std::vector<Entity>{});
      };
}

// A service by which each entity of type `parent` has the same n entities of
// type `child` (ids first, first + 1, ...).
Remote fanOut(std::string parent, std::string child, std::uint64_t first, std::uint64_t n,
              std::optional<std::string> icon) {
  return [=](const Context&, const EntityType& t, const ActionType&,
             const std::vector<std::uint64_t>& ids) {
    ++calls;
    std::vector<Entity> out;
    if (t == parent) {
      Entity rec{child, "deleted", {}, {}, nullptr};
      for (auto id : distinct(ids)) {
        for (std::uint64_t k = 0; k < n; ++k)
          rec.Rows.push_back(EntityInfo{first + k, fmt::format("{} {}", child, k), icon, id});
      }
      out.push_back(std::move(rec));
    }
    return Result<std::vector<Entity>>(std::move(out));
  };
}

// entities <n>: the data set 1 has n/2 widgets; each widget has one project.
void entities(std::uint64_t n, Remote& manager, Remote& dashboards) {
  manager = fanOut("dataset-local", "widget", 1000, n / 2, "w");
  dashboards = [](const Context&, const EntityType& t, const ActionType&,
                  const std::vector<std::uint64_t>& ids) {
    ++calls;
    std::vector<Entity> out;
    if (t == "widget") {
      Entity rec{"dashboard-project", "deleted", {}, {}, nullptr};
      for (auto id : distinct(ids))
        rec.Rows.push_back(
            EntityInfo{kProjectBase + id, fmt::format("project {}", id), std::nullopt, id});
      out.push_back(std::move(rec));
    }
    return Result<std::vector<Entity>>(std::move(out));
  };
}

// ladder <n>: widget 1 <- layer 1 {10, 11} <- layer 2 {20, 21} <- ... with
// both entities of a layer depending on both of the layer above; the last
// layer holds projects.
void ladder(std::uint64_t n, Remote& manager, Remote& dashboards) {
  auto typeOf = [n](std::uint64_t layer) {
    return layer == n ? std::string("dashboard-project") : fmt::format("layer-{}", layer);
  };
  manager = [=](const Context&, const EntityType& t, const ActionType&,
                const std::vector<std::uint64_t>& ids) {
    ++calls;
    std::uint64_t layer = 0;
    if (t == "widget") {
      layer = 0;
    } else if (t.starts_with("layer-")) {
      layer = std::stoull(t.substr(6));
    } else {
      return Result<std::vector<Entity>>(std::vector<Entity>{});
    }
    Entity rec{typeOf(layer + 1), "deleted", {}, {}, nullptr};
    for (auto id : distinct(ids)) {
      for (std::uint64_t k : {0, 1}) {
        const std::uint64_t child = (layer + 1) * 10 + k;
        rec.Rows.push_back(EntityInfo{child, fmt::format("entity {}", child), std::nullopt, id});
      }
    }
    return Result<std::vector<Entity>>(std::vector<Entity>{std::move(rec)});
  };
  dashboards = silent();
}

// fan <n>: the widget 1 has n projects.
void fan(std::uint64_t n, Remote& manager, Remote& dashboards) {
  manager = fanOut("widget", "dashboard-project", kProjectBase, n, std::nullopt);
  dashboards = silent();
}

// typed-ladder <n>: widget 1 <- {ta-1 10, tb-1 11} <- {ta-2 20, tb-2 21} <-
// ... <- project, each rung depending on both rungs below; every way up has
// its own set of types.
void typedLadder(std::uint64_t n, Remote& manager, Remote& dashboards) {
  manager = [=](const Context&, const EntityType& t, const ActionType&,
                const std::vector<std::uint64_t>& ids) {
    ++calls;
    std::uint64_t layer = 0;
    if (t == "widget") {
      layer = 0;
    } else if (t.starts_with("ta-") || t.starts_with("tb-")) {
      layer = std::stoull(t.substr(3));
    } else {
      return Result<std::vector<Entity>>(std::vector<Entity>{});
    }
    std::vector<Entity> out;
    if (layer == n) {
      Entity rec{"dashboard-project", "deleted", {}, {}, nullptr};
      for (auto id : distinct(ids))
        rec.Rows.push_back(EntityInfo{kProjectBase, "project", std::nullopt, id});
      out.push_back(std::move(rec));
    } else {
      for (const char* rung : {"ta", "tb"}) {
        const std::uint64_t child = (layer + 1) * 10 + (rung[1] == 'a' ? 0 : 1);
        Entity rec{fmt::format("{}-{}", rung, layer + 1), "deleted", {}, {}, nullptr};
        for (auto id : distinct(ids))
          rec.Rows.push_back(EntityInfo{child, fmt::format("entity {}", child), std::nullopt, id});
        out.push_back(std::move(rec));
      }
    }
    return Result<std::vector<Entity>>(std::move(out));
  };
  dashboards = silent();
}

// fan-chain <n>: the widget 1 has 300,000 projects; the first project heads
// a chain of n entities (types c-1, c-2, ...), one more found per pass, while
// the rest of the tree is long finished.
void fanChain(std::uint64_t n, Remote& manager, Remote& dashboards) {
  constexpr std::uint64_t kProjects = 300'000;
  manager = [=](const Context&, const EntityType& t, const ActionType&,
                const std::vector<std::uint64_t>& ids) {
    ++calls;
    std::vector<Entity> out;
    if (t == "widget") {
      Entity rec{"dashboard-project", "deleted", {}, {}, nullptr};
      for (std::uint64_t k = 0; k < kProjects; ++k)
        rec.Rows.push_back(EntityInfo{kProjectBase + k, "project", std::nullopt, 1});
      out.push_back(std::move(rec));
      return Result<std::vector<Entity>>(std::move(out));
    }
    std::uint64_t link = 0;
    if (t.starts_with("c-")) {
      link = std::stoull(t.substr(2));
    } else if (t != "dashboard-project") {
      return Result<std::vector<Entity>>(std::move(out));
    }
    Entity rec{fmt::format("c-{}", link + 1), "deleted", {}, {}, nullptr};
    for (auto id : distinct(ids)) {
      if (link < n && (link > 0 || id == kProjectBase))
        rec.Rows.push_back(
            EntityInfo{link + 1, fmt::format("link {}", link + 1), std::nullopt, id});
    }
    if (!rec.Rows.empty()) out.push_back(std::move(rec));
    return Result<std::vector<Entity>>(std::move(out));
  };
  dashboards = silent();
}

// One dependant as the service's table holds it.
struct Dependant {
  std::string type;
  std::uint64_t id = 0;
};

// The dependants of the entity (type, id), appended to out in the table's
// order.
using Table =
    std::function<void(std::string_view type, std::uint64_t id, std::vector<Dependant>& out)>;

// A service answering from a table as a look-up by "parent id in (...)"
// does: each id asked about once, its rows carrying it as their ParentId,
// one record per dependant type in the order first met.
Remote database(Table rows) {
  return [rows = std::move(rows)](const Context&, const EntityType& t, const ActionType&,
                                  const std::vector<std::uint64_t>& ids) {
    ++calls;
    std::vector<Entity> out;
    std::unordered_map<std::string, std::size_t> recordOf;
    std::vector<Dependant> found;
    for (auto id : distinct(ids)) {
      found.clear();
      rows(t, id, found);
      for (auto& d : found) {
        auto [at, fresh] = recordOf.try_emplace(d.type, out.size());
        if (fresh) out.push_back(Entity{d.type, "deleted", {}, {}, nullptr});
        auto name = fmt::format("{} {}", d.type, d.id);
        out[at->second].Rows.push_back(EntityInfo{d.id, std::move(name), std::nullopt, id});
      }
    }
    return Result<std::vector<Entity>>(std::move(out));
  };
}

// "T-12" -> {"T", 12}; {"", 0} for a type of no layer.
std::pair<std::string_view, std::uint64_t> layerOf(std::string_view type) {
  const auto dash = type.find('-');
  if (dash == std::string_view::npos) return {"", 0};
  return {type.substr(0, dash),
          std::strtoull(std::string(type.substr(dash + 1)).c_str(), nullptr, 10)};
}

// hub <m> <r> <d> (asks: false) and asks <m> (r = 0, asks: true): widget 1
// <- m layers {T-j 1, U-j 1}, each entity below both entities of the layer
// above, <- hub 1, which lists T-j 999 for every j and r leaf rows naming
// the leaves 1..d in turn. With asks, T-j 999 <- B-j 1 <- B-j 2 <- B-j 1.
void hub(std::uint64_t m, std::uint64_t r, std::uint64_t d, bool asks, bool project,
         Remote& manager, Remote& dashboards) {
  manager = database([=](std::string_view type, std::uint64_t id, std::vector<Dependant>& out) {
    auto layerBelow = [&](std::uint64_t j) {
      if (j > m) {
        out.push_back({"hub", 1});
      } else {
        out.push_back({fmt::format("T-{}", j), 1});
        out.push_back({fmt::format("U-{}", j), 1});
      }
    };
    if (type == "widget") {
      if (id == 1) layerBelow(1);
      return;
    }
    if (type == "hub") {
      if (id != 1) return;
      for (std::uint64_t j = 1; j <= m; ++j) out.push_back({fmt::format("T-{}", j), 999});
      for (std::uint64_t k = 0; k < r; ++k) out.push_back({"leaf", k % d + 1});
      return;
    }
    const auto [kind, j] = layerOf(type);
    if ((kind == "T" || kind == "U") && id == 1) {
      layerBelow(j + 1);
    } else if (asks && kind == "T" && id == 999) {
      out.push_back({fmt::format("B-{}", j), 1});
    } else if (asks && kind == "B" && (id == 1 || id == 2)) {
      out.push_back({std::string(type), 3 - id});
    }
  });
  dashboards =
      project ? database([](std::string_view type, std::uint64_t id, std::vector<Dependant>& out) {
        if (type == "hub" && id == 1) out.push_back({"dashboard-project", kProjectBase});
      })
              : silent();
}

// chains <w> <d>: widget 1 <- c-0 1..w; c-j k <- c-(j+1) k; c-(d-1) k <-
// project k (from the dashboard service).
void chains(std::uint64_t w, std::uint64_t d, Remote& manager, Remote& dashboards) {
  manager = database([=](std::string_view type, std::uint64_t id, std::vector<Dependant>& out) {
    if (type == "widget") {
      if (id != 1) return;
      for (std::uint64_t k = 1; k <= w; ++k) out.push_back({"c-0", k});
      return;
    }
    const auto [kind, j] = layerOf(type);
    if (kind == "c" && j + 1 < d) out.push_back({fmt::format("c-{}", j + 1), id});
  });
  dashboards = database([=](std::string_view type, std::uint64_t id, std::vector<Dependant>& out) {
    const auto [kind, j] = layerOf(type);
    if (kind == "c" && j + 1 == d) out.push_back({"dashboard-project", kProjectBase + id});
  });
}

// types <n>: widget 1 <- type-1 1, type-2 2, ..., type-n n.
void types(std::uint64_t n, Remote& manager, Remote& dashboards) {
  manager = database([=](std::string_view type, std::uint64_t id, std::vector<Dependant>& out) {
    if (type != "widget" || id != 1) return;
    for (std::uint64_t k = 1; k <= n; ++k) out.push_back({fmt::format("type-{}", k), k});
  });
  dashboards = silent();
}

// A count of at least 1, or nothing.
std::optional<std::uint64_t> count(const char* arg) {
  char* end = nullptr;
  const auto n = std::strtoull(arg, &end, 10);
  if (end == arg || *end != '\0' || n == 0) return std::nullopt;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  auto usage = [&] {
    fmt::print(
        stderr,
        "usage: {} [-t <walk time bound, seconds>] "
        "entities|ladder|fan|typed-ladder|fan-chain|asks|types <n> | hub <m> <r> [<d>] [+ project] "
        "| chains <w> <d>\n",
        argv[0]);
    return 2;
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  auto bound = std::chrono::nanoseconds::zero();
  if (args.size() >= 2 && args[0] == "-t") {
    char* end = nullptr;
    const double seconds = std::strtod(args[1].c_str(), &end);
    if (end == args[1].c_str() || *end != '\0' || !(seconds > 0 && seconds < 1e6)) return usage();
    bound = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
    args.erase(args.begin(), args.begin() + 2);
  }
  bool project = false;
  if (args.size() >= 2 && args[args.size() - 2] == "+" && args.back() == "project") {
    project = true;
    args.resize(args.size() - 2);
  }
  if (args.empty()) return usage();
  const std::string kind = args[0];
  if (project && kind != "hub") return usage();
  std::vector<std::uint64_t> n;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto c = count(args[i].c_str());
    if (!c) return usage();
    n.push_back(*c);
  }
  const bool arity = kind == "hub"      ? n.size() == 2 || n.size() == 3
                     : kind == "chains" ? n.size() == 2
                                        : n.size() == 1;
  if (!arity) return usage();
  Remote manager, dashboards;
  std::string type = "widget";
  if (kind == "entities") {
    entities(n[0], manager, dashboards);
    type = "dataset-local";
  } else if (kind == "ladder") {
    ladder(n[0], manager, dashboards);
  } else if (kind == "fan") {
    fan(n[0], manager, dashboards);
  } else if (kind == "fan-chain") {
    fanChain(n[0], manager, dashboards);
  } else if (kind == "typed-ladder") {
    typedLadder(n[0], manager, dashboards);
  } else if (kind == "hub") {
    hub(n[0], n[1], n.size() == 3 ? n[2] : n[1], false, project, manager, dashboards);
  } else if (kind == "asks") {
    hub(n[0], 0, 1, true, false, manager, dashboards);
  } else if (kind == "chains") {
    chains(n[0], n[1], manager, dashboards);
  } else if (kind == "types") {
    types(n[0], manager, dashboards);
  } else {
    fmt::print(stderr, "unknown graph {}\n", kind);
    return 2;
  }
#ifdef WALK_BOUND_OF_THE_REPORT
  auto walk = std::make_shared<depsvc::dependencies_service::Service>(manager, dashboards);
#else
  depsvc::dependencies_service::WalkLimits limits;
  limits.Timeout = bound;
  auto walk = std::make_shared<depsvc::dependencies_service::Service>(manager, dashboards, limits);
#endif
  auto useCase = depsvc::dependencies_use_case::NewUseCase(walk);
  const double before = peakMiB();
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
#ifdef WALK_BOUND_OF_THE_REPORT
  auto [ctx, cancel] = depsvc::dependencies_service::withWalkBound(Context::Background(), bound);
  tools::CancelOnExit bounded(cancel);
#else
  const Context ctx = Context::Background();
#endif
  auto report = useCase->GetDependencies(ctx, type, "deleted", 1);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuBefore;
  // A refused report is a figure too: what the refusal cost.
  std::string reported = "refused";
  if (report) {
    std::size_t count = 0;
    for (const auto& [key, list] : report->Rows) count += list.size();
    reported = std::to_string(count);
  } else {
    fmt::print(stderr, "report failed: {}\n", report.error().Text());
  }
  // wall seconds, peak MiB, MiB before the walk, remote calls, reported
  // entities (or "refused"), CPU seconds
  fmt::print("{:.3f} {:.1f} {:.1f} {} {} {:.3f}\n", seconds, peakMiB(), before, calls.load(),
             reported, cpu);
  return 0;
}
