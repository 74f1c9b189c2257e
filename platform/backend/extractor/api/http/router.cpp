#include "platform/backend/extractor/api/http/router.hpp"

#include "platform/backend/extractor/api/http/middlewares/middlewares.hpp"
#include "platform/backend/extractor/docs/docs.hpp"
#include "platform/backend/extractor/frame/config.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/tracing/tracing.hpp"

namespace extractor::http {

using tools::http::RequestContext;

const std::vector<ModuleRoute>& AllModuleRoutes() {
  static const std::vector<ModuleRoute> routes = {
      ModuleRoute::kInfo,       ModuleRoute::kCheckConnection, ModuleRoute::kGetDsn,
      ModuleRoute::kGetColumns, ModuleRoute::kGetRows,         ModuleRoute::kLoadData};
  return routes;
}

const std::vector<ModuleRoute>& DruidModuleRoutes() {
  static const std::vector<ModuleRoute> routes = {ModuleRoute::kInfo, ModuleRoute::kCheckConnection,
                                                  ModuleRoute::kGetColumns, ModuleRoute::kLoadData};
  return routes;
}

void SwaggerHandler(RequestContext& c) {
  const std::string any = c.Param("any");
  std::string_view name = any;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name == "doc.json") {
    auto doc = extractor::docs::ReadDoc("swagger");
    if (!doc) {
      c.AbortWithStatus(500);
      return;
    }
    c.Data(200, tools::http::kContentTypeJSON, *doc);
    return;
  }
  if (auto asset = extractor::docs::FindAsset(name)) {
    // Embedded in the program: every connection is served from that one copy,
    // however many wait for a slow client.
    c.StaticData(200, asset->ContentType, asset->Bytes);
    return;
  }
  c.String(404, "Not Found");
}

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

  auto offered = moduleApi->Routes();
  auto has = [&](ModuleRoute r) {
    return std::find(offered.begin(), offered.end(), r) != offered.end();
  };
  auto api = engine.Group("/api/v1");
  auto m = moduleApi;
  if (has(ModuleRoute::kInfo)) api.GET("/info", [m](RequestContext& c) { m->Info(c); });
  if (has(ModuleRoute::kCheckConnection))
    api.POST("/check-connection", [m](RequestContext& c) { m->CheckConnection(c); });
  if (has(ModuleRoute::kGetDsn)) api.POST("/get-dsn", [m](RequestContext& c) { m->GetDsn(c); });
  if (has(ModuleRoute::kGetColumns))
    api.POST("/get-columns", [m](RequestContext& c) { m->GetColumns(c); });
  if (has(ModuleRoute::kGetRows)) api.POST("/get-rows", [m](RequestContext& c) { m->GetRows(c); });
  if (has(ModuleRoute::kLoadData)) {
    api.POST(
        "/load-data", [m](RequestContext& c) { m->LoadDataMiddleware(c); },
        [m](RequestContext& c) { m->LoadData(c); });
  }

  engine.GET("/swagger/*any", &SwaggerHandler);
}

std::shared_ptr<tools::http::Engine> NewRouter(Deps deps, RouterOptions options) {
  auto engine = tools::http::NewEngine();
  std::shared_ptr<const tools::logging::Logger> recovery_logger = options.RecoveryLogger;
  if (!recovery_logger) recovery_logger = tools::logging::LoadGlobalLogger();
  const tools::logging::Logger& request_logger =
      options.RequestLogger != nullptr ? *options.RequestLogger : tools::logging::GlobalLogger();

  engine->Use(tools::tracing::Middleware(options.ServerName),
              middlewares::SystemLog(options.WithResponse, request_logger),
              tools::http::CustomRecovery(&middlewares::Recovery,
                                          [recovery_logger](std::string_view report) {
                                            middlewares::LogPanicReport(*recovery_logger, report);
                                          }));
  registerHandlers(*engine, deps.HealthCheckHandler, deps.ModuleApiHandler, deps.MetricsHandler);
  return engine;
}

std::shared_ptr<tools::http::Engine> NewRouter(Deps deps) {
  RouterOptions options;
  options.ServerName = frame::CurrentProgram().name;
  options.WithResponse = frame::Cfg().Log.WithResponse;
  return NewRouter(std::move(deps), std::move(options));
}

}  // namespace extractor::http
