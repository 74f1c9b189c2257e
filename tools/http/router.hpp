#pragma once
// The router: route groups with prefixes, path parameters and an ordered
// middleware chain.
//
//   auto engine = http::NewEngine();
//   engine->Use(tracing, requestLog, recovery);      // run for every request
//   auto api = engine->Group("/api/v1");
//   api.GET("/info", info);
//   api.POST("/load-data", loadDataMiddleware, loadData);
//   engine->GET("/swagger/*any", swagger);
//
// Patterns: "/entity/:entity_type/:id" binds one segment per parameter;
// "/swagger/*any" binds the rest of the path, with its leading "/". A static
// segment wins over a parameter, a parameter over a catch-all.
//
// A route's chain is fixed when the route is registered: the middleware of
// its group (as they stand then) followed by its handlers. A request that
// matches no route, a wrong method included, runs the engine's middleware and
// then the no-route handlers (by default status 404 with "404 page not found").
//
// A route registered with kNonBlocking (engine->GET("/api/health-check",
// http::kNonBlocking, check)) promises that its whole chain, the middleware
// before it included, never waits: no database, no remote call, no log line
// (a log sink may wait on its broker). The server runs such a route on its I/O
// thread, which saves two thread hand-offs per request; every other route runs
// on a worker thread. A run on the I/O thread that meets what it may not do
// there (RequestContext::MoveToWorker), or an exception, hands the request to
// a worker, where the whole chain runs again and gives the answer: a failure
// is answered and reported the same way on either path.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/http/request_context.hpp"

namespace tools::http {

// What the server calls for every request.
class Handler {
 public:
  virtual ~Handler() = default;
  // Serves c: runs its whole chain and builds the answer.
  virtual void ServeHTTP(RequestContext& c) = 0;
  // Called by the server before ServeHTTP, on its I/O thread: may note in c
  // what will serve it (the router: its route). True when that cannot block,
  // so ServeHTTP may run on the I/O thread itself.
  virtual bool Resolve(RequestContext& /*c*/) { return false; }
};

// Options of one route, given at registration before its handlers.
struct RouteOptions {
  // The route's chain never blocks (see the header comment).
  bool non_blocking = false;
};
inline constexpr RouteOptions kNonBlocking{.non_blocking = true};

class Engine;

class RouterGroup {
 public:
  // Appends middleware to this group (routes registered later get it).
  template <class... H>
  RouterGroup& Use(H&&... h) {
    (handlers_.emplace_back(std::forward<H>(h)), ...);
    OnUse();
    return *this;
  }
  // A group under prefix whose chain starts with this group's middleware.
  template <class... H>
  RouterGroup Group(std::string_view prefix, H&&... h) const {
    HandlersChain extra;
    (extra.emplace_back(std::forward<H>(h)), ...);
    return NewGroup(prefix, std::move(extra));
  }

  void Handle(std::string_view method, std::string_view path, HandlersChain handlers,
              RouteOptions options = {});

#define ZT_ROUTE(NAME)                                               \
  template <class... H>                                              \
  void NAME(std::string_view path, H&&... h) {                       \
    HandlersChain chain;                                             \
    (chain.emplace_back(std::forward<H>(h)), ...);                   \
    Handle(#NAME, path, std::move(chain));                           \
  }                                                                  \
  template <class... H>                                              \
  void NAME(std::string_view path, RouteOptions options, H&&... h) { \
    HandlersChain chain;                                             \
    (chain.emplace_back(std::forward<H>(h)), ...);                   \
    Handle(#NAME, path, std::move(chain), options);                  \
  }
  ZT_ROUTE(GET)
  ZT_ROUTE(POST)
  ZT_ROUTE(PUT)
  ZT_ROUTE(PATCH)
  ZT_ROUTE(DELETE)
  ZT_ROUTE(HEAD)
  ZT_ROUTE(OPTIONS)
#undef ZT_ROUTE

  const std::string& BasePath() const {
    return base_;
  }

 protected:
  RouterGroup(Engine* engine, std::string base) : engine_(engine), base_(std::move(base)) {}
  RouterGroup NewGroup(std::string_view prefix, HandlersChain extra) const;
  virtual void OnUse() {}

  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;

  friend class Engine;
};

class Engine : public Handler, public RouterGroup {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Handlers that answer a request matching no route (after the engine's middleware).
  template <class... H>
  void NoRoute(H&&... h) {
    no_route_.clear();
    (no_route_.emplace_back(std::forward<H>(h)), ...);
    RebuildNoRoute();
  }

  void ServeHTTP(RequestContext& c) override;
  // Matches c's route; true when it was registered with kNonBlocking.
  bool Resolve(RequestContext& c) override;

  // Registered routes, "METHOD pattern", in registration order.
  std::vector<std::string> Routes() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    HandlersChain chain;
    bool non_blocking = false;
  };
  void AddRoute(std::string method, std::string pattern, HandlersChain chain, RouteOptions options);
  void OnUse() override { RebuildNoRoute(); }
  void RebuildNoRoute();

  std::vector<Route> routes_;
  HandlersChain no_route_;
  HandlersChain all_no_route_;

  friend class RouterGroup;
};

std::shared_ptr<Engine> NewEngine();

// Catches an exception escaping the rest of the chain (a handler's "panic"),
// reports it through report (text with the time and the exception's message)
// and lets handle answer. When the client is already gone nothing is written.
HandlerFunc CustomRecovery(std::function<void(RequestContext&, const std::string& panic)> handle,
                           std::function<void(std::string_view report)> report = {});
// CustomRecovery answering status 500 without a body.
HandlerFunc Recovery(std::function<void(std::string_view report)> report = {});

}  // namespace tools::http
