#pragma once
// The extractors' HTTP engine: middleware chain, route table, API page.

#include <memory>
#include <string>
#include <vector>

#include "platform/backend/extractor/api/http/health-check/health_check.hpp"
#include "platform/backend/extractor/api/http/metrics/metrics.hpp"
#include "tools/http/router.hpp"
#include "tools/logging/logger.hpp"

namespace extractor::http {

// The routes of the extractor interface under /api/v1.
enum class ModuleRoute { kInfo, kCheckConnection, kGetDsn, kGetColumns, kGetRows, kLoadData };

// All six; a program that offers fewer names its own list.
const std::vector<ModuleRoute>& AllModuleRoutes();

// The handlers of the extractor interface, as each program's API handler
// implements them, and the routes that program offers. Routes it does not
// offer are never registered, so their handlers are never called. Both
// extractors serve them with plugin_api::Handler (api/http/plugin-api), whose
// error texts say "module_api".
class ModuleApi {
 public:
  virtual ~ModuleApi() = default;
  virtual std::vector<ModuleRoute> Routes() const = 0;
  virtual void Info(tools::http::RequestContext& c) = 0;
  virtual void CheckConnection(tools::http::RequestContext& c) = 0;
  virtual void GetDsn(tools::http::RequestContext& c) = 0;
  virtual void GetColumns(tools::http::RequestContext& c) = 0;
  virtual void GetRows(tools::http::RequestContext& c) = 0;
  virtual void LoadDataMiddleware(tools::http::RequestContext& c) = 0;
  virtual void LoadData(tools::http::RequestContext& c) = 0;
};

struct Deps {
  std::shared_ptr<health_check::Interface> HealthCheckHandler;
  std::shared_ptr<ModuleApi> ModuleApiHandler;
  std::shared_ptr<metrics::Handler> MetricsHandler;
};

struct RouterOptions {
  // The tracing server name (the program name).
  std::string ServerName;
  // Capture answer bodies for the request log.
  bool WithResponse = false;
  // The request log's logger; the system logger (read at each request) when null.
  const tools::logging::Logger* RequestLogger = nullptr;
  // Where panic reports go (info level); the system logger as it stands now when null.
  std::shared_ptr<const tools::logging::Logger> RecoveryLogger;
};

// The engine of the running program (program name, log.with_response).
std::shared_ptr<tools::http::Engine> NewRouter(Deps deps);
std::shared_ptr<tools::http::Engine> NewRouter(Deps deps, RouterOptions options);

// The route table of NewRouter, without the middlewares (the API page's
// route registers the extractors' description); public so that tests can
// serve a handler on its routes alone.
void registerHandlers(tools::http::Engine& engine,
                      const std::shared_ptr<health_check::Interface>& healthCheck,
                      const std::shared_ptr<ModuleApi>& moduleApi,
                      const std::shared_ptr<metrics::Handler>& metricsHandler);

}  // namespace extractor::http
