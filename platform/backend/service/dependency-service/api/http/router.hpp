#pragma once
// The dependency service's HTTP engine and server: middleware chain, route
// table, optional profiling routes.

#include <memory>
#include <string>

#include "platform/backend/service/dependency-service/api/http/entity-dependencies/entity_dependencies.hpp"
#include "platform/backend/service/dependency-service/api/http/health-check/health_check.hpp"
#include "platform/backend/service/dependency-service/api/http/metrics/metrics.hpp"
#include "tools/http/router.hpp"
#include "tools/program/http-server/server.hpp"
#include "tools/remote/manager-client/manager_client.hpp"

namespace depsvc::http {

struct Deps {
  std::shared_ptr<tools::manager_client::ManagerHTTPClient> ManagerHTTPClient;
  std::shared_ptr<health_check::Interface> HealthCheckHandler;
  std::shared_ptr<entity_dependencies::Handler> EntityDependencies;
  std::shared_ptr<metrics::Handler> MetricsHandler;
};

struct RouterOptions {
  // Register the profiling routes under /debug/pprof (pprof.enabled).
  bool PProfEnabled = false;
  // The authentication middleware of the /api/v1 group; built over the
  // manager client ("user", "userShared") when empty.
  tools::http::HandlerFunc Authentication;
};

// The engine of the running program (pprof.enabled from the configuration).
std::shared_ptr<tools::http::Engine> NewRouter(Deps deps);
std::shared_ptr<tools::http::Engine> NewRouter(Deps deps, RouterOptions options);

// The route table of NewRouter, without the middlewares.
void registerHandlers(tools::http::Engine& engine, const tools::http::HandlerFunc& authentication,
                      const std::shared_ptr<health_check::Interface>& healthCheck,
                      const std::shared_ptr<entity_dependencies::Handler>& entityDependencies,
                      const std::shared_ptr<metrics::Handler>& metricsHandler);

// The runtime profiling routes under /debug/pprof: the index, cmdline,
// profile (CPU, ?seconds=N, default 30) and symbol.
void registerPProf(tools::http::Engine& engine);

using tools::program::Server;

// The server on http.host:http.port with the http time-outs and header
// limit; its listen line goes to ServiceLogger.
std::shared_ptr<Server> NewServer(std::shared_ptr<tools::http::Engine> engine);

}  // namespace depsvc::http
