#include "platform/backend/service/dependency-service/api/http/router.hpp"

#include "platform/backend/service/dependency-service/api/http/middlewares/middlewares.hpp"
#include "platform/backend/service/dependency-service/config/config.hpp"
#include "platform/backend/service/dependency-service/internal/logs/logs.hpp"
#include "tools/config/not_nil.hpp"
#include "tools/middleware/auth/auth.hpp"
#include "tools/program/api-page/api_page.hpp"

namespace depsvc::http {

using tools::http::RequestContext;

void registerHandlers(tools::http::Engine& engine, const tools::http::HandlerFunc& authentication,
                      const std::shared_ptr<health_check::Interface>& healthCheck,
                      const std::shared_ptr<entity_dependencies::Handler>& entityDependencies,
                      const std::shared_ptr<metrics::Handler>& metricsHandler) {
  // Neither waits and the request log skips both: they run on the server's I/O thread.
  engine.GET("/api/health-check", tools::http::kNonBlocking,
             [healthCheck](RequestContext& c) { healthCheck->Check(c); });
  engine.GET("/api/v1/metrics", tools::http::kNonBlocking,
             [metricsHandler](RequestContext& c) { metricsHandler->GetMetrics(c); });

  auto api = engine.Group("/api/v1", authentication);
  api.GET("/entity/:entity_type/:action_type/:id/dependencies",
          [entityDependencies](RequestContext& c) { entityDependencies->GetDependencies(c); });

  engine.GET("/swagger/*any", &tools::program::api_page::SwaggerHandler);
}

std::shared_ptr<tools::http::Engine> NewRouter(Deps deps, RouterOptions options) {
  auto engine = tools::http::NewEngine();

  // Profiling routes come before the middlewares: they run without them.
  if (options.PProfEnabled) registerPProf(*engine);

  // No tracing is set up in this program, so no tracing middleware runs:
  // spans would not be recorded, and trace contexts of incoming requests are
  // not taken over (every trace id of this service is zeros).
  engine->Use(middlewares::SystemLog(false, tools::logging::GlobalLogger()),
              tools::http::CustomRecovery(&middlewares::Recovery, [](std::string_view report) {
                middlewares::LogPanicReport(tools::logging::StdLog(), report);
              }));

  tools::http::HandlerFunc authentication = std::move(options.Authentication);
  if (!authentication) {
    std::shared_ptr<tools::middleware::AuthMiddleware> auth =
        tools::middleware::NewAuthMiddleware(tools::NotNil(deps.ManagerHTTPClient));
    auto run = auth->Authentication({std::string(tools::middleware::kUserHandlerName),
                                     std::string(tools::middleware::kUserSharedHandlerName)});
    // The middleware object lives as long as the route that uses it.
    authentication = [auth, run = std::move(run)](RequestContext& c) { run(c); };
  }
  registerHandlers(*engine, authentication, deps.HealthCheckHandler, deps.EntityDependencies,
                   deps.MetricsHandler);
  return engine;
}

std::shared_ptr<tools::http::Engine> NewRouter(Deps deps) {
  RouterOptions options;
  options.PProfEnabled = config::Cfg().PProf.Enabled;
  return NewRouter(std::move(deps), std::move(options));
}

std::shared_ptr<Server> NewServer(std::shared_ptr<tools::http::Engine> engine) {
  const auto& h = config::Cfg().Http;
  tools::program::ServerSettings s;
  s.Host = h.Host;
  s.Port = h.Port;
  s.MaxHeaderSize = h.MaxHeaderSize;
  s.ReadTimeout = h.ReadTimeout;
  s.WriteTimeout = h.WriteTimeout;
  return std::make_shared<Server>(std::move(engine), s, logs::ServiceLogger());
}

}  // namespace depsvc::http
