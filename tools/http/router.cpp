/*
 * Turns registrations into routes and picks one per request. A group joins its prefix to each path
 * and copies its middleware into the route's chain when the route is added. Resolve matches the
 * request's method and path against every route and keeps the one whose per-segment ranks compare
 * greatest. A request that matches nothing gets the engine's middleware followed by the no-route
 * handlers, a chain rebuilt whenever either changes. The recovery middleware wraps the rest of the
 * chain: it catches exceptions, then hands the request to a worker or reports and answers.
 */
#include "tools/http/router.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <exception>

namespace tools::http {

namespace {

// Drops one leading slash and splits on every slash, keeping empty segments: "/a//b/" gives
// {"a","","b",""}, and "" or "/" gives {""}.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return out;
}

// An empty rel yields base, or "/" when base is empty too. Otherwise exactly one slash joins them:
// "/api/v1/" and "info" give "/api/v1/info". A trailing slash on rel is kept.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base.empty() ? "/" : base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// Match rank of one segment: a static segment beats a parameter, which beats a catch-all.
enum Rank : int { kCatchAll = 0, kParam = 1, kStatic = 2 };

// Matches path against the route's segments; fills params and ranks on success.
bool MatchRoute(const std::vector<std::string>& pattern, std::string_view path,
                std::vector<PathParam>& params, std::vector<int>& ranks) {
  params.clear();
  ranks.clear();
  std::string_view rest = path;
  // A path without a leading slash never matches.
  if (rest.empty() || rest.front() != '/') return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    // A catch-all ends matching wherever it stands; pattern segments after it are never checked.
    if (!seg.empty() && seg.front() == '*') {
      // The rest of the path, with its leading slash.
      params.push_back({seg.substr(1), std::string(rest)});
      ranks.push_back(kCatchAll);
      return true;
    }
    if (rest.empty() || rest.front() != '/') return false;
    rest.remove_prefix(1);
    std::size_t slash = rest.find('/');
    std::string_view value = rest.substr(0, slash);
    // rest keeps the slash that starts the next segment, so the check above can tell a missing
    // segment from an empty one.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (!seg.empty() && seg.front() == ':') {
      // An empty parameter value, as in "/entity//x", fails the route.
      if (value.empty()) return false;
      params.push_back({seg.substr(1), std::string(value)});
      ranks.push_back(kParam);
    } else {
      if (value != seg) return false;
      ranks.push_back(kStatic);
    }
  }
  // Leftover path fails: "/api/v1/info/" leaves "/" after the pattern's last segment.
  return rest.empty();
}

void NotFound(RequestContext& c) {
  c.String(404, "404 page not found");
}

}  // namespace

RouterGroup RouterGroup::NewGroup(std::string_view prefix, HandlersChain extra) const {
  RouterGroup g(engine_, JoinPaths(base_, prefix));
  // The child's middleware is a copy, so a later Use on the parent never reaches it.
  g.handlers_ = handlers_;
  for (auto& h : extra) g.handlers_.push_back(std::move(h));
  return g;
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers,
                         RouteOptions options) {
  // The chain is fixed here from the group's middleware as it stands; middleware added later
  // misses this route.
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->AddRoute(std::string(method), JoinPaths(base_, path), std::move(chain), options);
}

Engine::Engine() : RouterGroup(this, "") {
  RebuildNoRoute();
}

std::shared_ptr<Engine> NewEngine() {
  return std::make_shared<Engine>();
}

void Engine::AddRoute(std::string method, std::string pattern, HandlersChain chain,
                      RouteOptions options) {
  Route r;
  r.method = std::move(method);
  r.non_blocking = options.non_blocking;
  // Segments are split once here, so Resolve does not split the pattern on each request.
  r.segments = SplitPath(pattern);
  r.pattern = std::move(pattern);
  r.chain = std::move(chain);
  routes_.push_back(std::move(r));
}

void Engine::RebuildNoRoute() {
  // Copies the engine's current middleware, so this must run again after every Use and NoRoute,
  // which OnUse and NoRoute do.
  all_no_route_ = handlers_;
  if (no_route_.empty()) {
    all_no_route_.push_back(NotFound);
  } else {
    for (const auto& h : no_route_) all_no_route_.push_back(h);
  }
}

std::vector<std::string> Engine::Routes() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.method + " " + r.pattern);
  return out;
}

bool Engine::Resolve(RequestContext& c) {
  const Route* best = nullptr;
  std::vector<PathParam> best_params;
  std::vector<int> best_ranks;
  std::vector<PathParam> params;
  std::vector<int> ranks;
  for (const auto& r : routes_) {
    if (r.method != c.Method()) continue;
    if (!MatchRoute(r.segments, c.Path(), params, ranks)) continue;
    // Rank vectors compare lexicographically, so the first segment where two routes differ
    // decides: "special" ranks 2 where ":action_type" ranks 1. On equal ranks the earlier route
    // stays.
    if (best == nullptr || ranks > best_ranks) {
      best = &r;
      best_params.swap(params);  // params is refilled by the next match
      best_ranks.swap(ranks);
    }
  }
  if (best == nullptr) {
    // The engine's middleware and the no-route handlers: nothing says they never block.
    c.SetRoute(nullptr, {}, &all_no_route_);
    return false;
  }
  c.SetRoute(&best->pattern, std::move(best_params), &best->chain);
  // Only the matched route's option counts; the engine's middleware in its chain is covered by the
  // same promise.
  return best->non_blocking;
}

void Engine::ServeHTTP(RequestContext& c) {
  // The server resolves the route first; a direct caller (tests) does not.
  if (!c.Routed()) Resolve(c);
  c.Next();
}

HandlerFunc CustomRecovery(std::function<void(RequestContext&, const std::string&)> handle,
                           std::function<void(std::string_view)> report) {
  return [handle = std::move(handle), report = std::move(report)](RequestContext& c) {
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    if (c.OnIOThread()) {
      // The report may wait on a log sink: a worker runs the request again,
      // and reports and answers there.
      c.MoveToWorker();
      return;
    }
    if (report) {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char stamp[32];
      // strftime returns 0 when the stamp does not fit, which leaves the time field empty.
      std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
      report(fmt::format("[Recovery] {} panic recovered:\n{} {} {}\n{}\n",
                         std::string_view(stamp, n), c.Method(), c.Req().target, c.FullPath(),
                         what));
    }
    if (c.ClientGone()) {
      // Nothing can reach the client any more.
      c.AddError(Error(what));
      c.Abort();
      return;
    }
    handle(c, what);
    c.Abort();
  };
}

HandlerFunc Recovery(std::function<void(std::string_view)> report) {
  // This handle ignores the message and answers 500 through AbortWithStatus.
  return CustomRecovery([](RequestContext& c, const std::string&) { c.AbortWithStatus(500); },
                        std::move(report));
}

}  // namespace tools::http
