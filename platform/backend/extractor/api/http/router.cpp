/*
 * Builds an extractor's HTTP engine. NewRouter installs three middlewares in order: tracing, the
 * request log and panic recovery. It then hands the engine to registerHandlers, which adds the
 * health and metrics routes, the /api/v1 routes the ModuleApi says it offers, and the API page.
 * The one-argument NewRouter takes the server name and the response-capture flag from the running
 * program's name and log configuration before delegating.
 */
#include "platform/backend/extractor/api/http/router.hpp"

#include <algorithm>

#include "platform/backend/extractor/api/http/middlewares/middlewares.hpp"
#include "platform/backend/extractor/docs/docs.hpp"
#include "platform/backend/extractor/frame/config.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/tracing/tracing.hpp"

namespace extractor::http {

using tools::http::RequestContext;

const std::vector<ModuleRoute>& AllModuleRoutes() {
  // A function-local static, built once on first use, in the enum's order.
  static const std::vector<ModuleRoute> routes = {
      ModuleRoute::kInfo,       ModuleRoute::kCheckConnection, ModuleRoute::kGetDsn,
      ModuleRoute::kGetColumns, ModuleRoute::kGetRows,         ModuleRoute::kLoadData};
  return routes;
}

// Every handler lambda holds its own shared_ptr copy, so the handler objects live as long as the
// engine keeps the routes.
void registerHandlers(tools::http::Engine& engine,
                      const std::shared_ptr<health_check::Interface>& healthCheck,
                      const std::shared_ptr<ModuleApi>& moduleApi,
                      const std::shared_ptr<metrics::Handler>& metricsHandler) {
  // Neither waits (the metrics reading never does) and the request log skips
  // both: they run on the server's I/O thread. The other routes may wait on a
  // database or on a log sink, so they run on workers.
  engine.GET("/api/health-check", tools::http::kNonBlocking,
             [healthCheck](RequestContext& c) { healthCheck->Check(c); });
  engine.GET("/api/v1/metrics", tools::http::kNonBlocking,
             [metricsHandler](RequestContext& c) { metricsHandler->GetMetrics(c); });

  // Routes() is read once, here; routes are fixed at registration. The lookup is a linear search,
  // and a duplicate entry registers nothing twice.
  auto offered = moduleApi->Routes();
  auto has = [&](ModuleRoute r) {
    return std::find(offered.begin(), offered.end(), r) != offered.end();
  };
  // Each route below is served by the ModuleApi method it calls: in both
  // extractors that is plugin_api::Handler (api/http/plugin-api/plugin_api.cpp).
  auto api = engine.Group("/api/v1");
  auto m = moduleApi;
  if (has(ModuleRoute::kInfo))  // plugin_api::Handler::Info
    api.GET("/info", [m](RequestContext& c) { m->Info(c); });
  if (has(ModuleRoute::kCheckConnection))  // plugin_api::Handler::CheckConnection
    api.POST("/check-connection", [m](RequestContext& c) { m->CheckConnection(c); });
  if (has(ModuleRoute::kGetDsn))  // plugin_api::Handler::GetDsn
    api.POST("/get-dsn", [m](RequestContext& c) { m->GetDsn(c); });
  if (has(ModuleRoute::kGetColumns))  // plugin_api::Handler::GetColumns
    api.POST("/get-columns", [m](RequestContext& c) { m->GetColumns(c); });
  if (has(ModuleRoute::kGetRows))  // plugin_api::Handler::GetRows
    api.POST("/get-rows", [m](RequestContext& c) { m->GetRows(c); });
  // Both handlers go on the one route, the middleware first.
  if (has(ModuleRoute::kLoadData))  // plugin_api::Handler::LoadDataMiddleware, then LoadData
    api.POST(
        "/load-data", [m](RequestContext& c) { m->LoadDataMiddleware(c); },
        [m](RequestContext& c) { m->LoadData(c); });

  // Registers the extractors' description, which the swagger route below serves.
  docs::Register();
  engine.GET("/swagger/*any", &tools::program::api_page::SwaggerHandler);
}

std::shared_ptr<tools::http::Engine> NewRouter(Deps deps, RouterOptions options) {
  auto engine = tools::http::NewEngine();
  // Resolved once, now: a null RecoveryLogger falls back to the global logger as loaded at this
  // moment.
  std::shared_ptr<const tools::logging::Logger> recovery_logger = options.RecoveryLogger;
  if (!recovery_logger) recovery_logger = tools::logging::LoadGlobalLogger();
  // Only a reference is kept, so a caller-supplied RequestLogger must outlive the engine.
  const tools::logging::Logger& request_logger =
      options.RequestLogger != nullptr ? *options.RequestLogger : tools::logging::GlobalLogger();

  // The order of this call sets the middleware order: tracing, then the request log, then
  // recovery.
  engine->Use(tools::tracing::Middleware(options.ServerName),
              middlewares::SystemLog(options.WithResponse, request_logger),
              tools::http::CustomRecovery(&middlewares::Recovery,
                                          [recovery_logger](std::string_view report) {
                                            // The lambda's shared_ptr keeps the recovery logger
                                            // alive for the engine's lifetime.
                                            middlewares::LogPanicReport(*recovery_logger, report);
                                          }));
  registerHandlers(*engine, deps.HealthCheckHandler, deps.ModuleApiHandler, deps.MetricsHandler);
  return engine;
}

std::shared_ptr<tools::http::Engine> NewRouter(Deps deps) {
  RouterOptions options;
  // Read from the frame configuration each time this overload is called.
  options.ServerName = frame::CurrentProgram().name;
  options.WithResponse = frame::Cfg().Log.WithResponse;
  return NewRouter(std::move(deps), std::move(options));
}

}  // namespace extractor::http
