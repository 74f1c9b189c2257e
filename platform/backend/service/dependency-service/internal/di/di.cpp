/*
 * Wires the service together in a dependency-injection container. Each Provide call registers a
 * factory whose lambda parameters name, by type, the objects it needs, and these are matched
 * against what the other factories return. MakeInjector registers four groups: the broker and log
 * shipping, then the HTTP clients, server, router and handlers, then the application services, and
 * last the use case. It hands back the filled container. Some factories read config::Cfg() or
 * config::WalkTimeout(), so the configuration must be initialized before the container builds
 * them.
 */
#include "platform/backend/service/dependency-service/internal/di/di.hpp"

#include <fmt/format.h>

#include "platform/backend/service/dependency-service/api/amqp/amqp.hpp"
#include "platform/backend/service/dependency-service/api/http/entity-dependencies/entity_dependencies.hpp"
#include "platform/backend/service/dependency-service/api/http/health-check/health_check.hpp"
#include "platform/backend/service/dependency-service/api/http/metrics/metrics.hpp"
#include "platform/backend/service/dependency-service/api/http/router.hpp"
#include "platform/backend/service/dependency-service/config/config.hpp"
#include "platform/backend/service/dependency-service/internal/logs/hooks/hooks.hpp"
#include "platform/backend/service/dependency-service/internal/logs/logs.hpp"
#include "platform/backend/service/dependency-service/internal/remote/dashboards-client/dashboards_client.hpp"
#include "platform/backend/service/dependency-service/internal/remote/discovery-client/discovery_client.hpp"
#include "platform/backend/service/dependency-service/internal/remote/logs-publisher/logs_publisher.hpp"
#include "platform/backend/service/dependency-service/internal/remote/manager-client/manager_client.hpp"
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/dependencies_service.hpp"
#include "platform/backend/service/dependency-service/internal/services/metrics-service/metrics_service.hpp"
#include "platform/backend/service/dependency-service/internal/tools/rest-service/rest_service.hpp"
#include "platform/backend/service/dependency-service/internal/use-case/dependencies-use-case/dependencies_use_case.hpp"
#include "tools/rabbitmq/broker_address.hpp"
#include "tools/remote/http-service/http_service.hpp"

namespace depsvc::di {

namespace {

using tools::dashboard_client::DashboardHTTPClient;
using tools::manager_client::ManagerHTTPClient;

using tools::di::Must;

void provideAmqpLayer(tools::di::Container& c) {
  // The connection comes from provideRabbit, so a broker that cannot be reached fails this factory
  // with the dial error.
  Must(c.Provide([] { return provideRabbit(); }));
  Must(c.Provide([] { return amqp::ProvideRabbitRouter(); }));
  // Needs both the connection and the router registered just above it.
  Must(c.Provide([](std::shared_ptr<tools::rabbitmq::Connection> conn,
                    std::shared_ptr<tools::rabbitmq::Router> router) {
    return amqp::ProvideRabbitServer(std::move(conn), std::move(router));
  }));
  Must(c.Provide([](std::shared_ptr<tools::rabbitmq::Connection> conn) {
    return logs_publisher::NewLogsPublisher(std::move(conn));
  }));
  // Takes LogsPublisher by value; that parameter type is what the container must find among the
  // factories' results to build the hook.
  Must(c.Provide([](tools::logs_producer::LogsPublisher publisher) {
    return logs::hooks::NewRabbitmqHook(std::move(publisher));
  }));
}

void provideHttpLayer(tools::di::Container& c) {
  Must(c.Provide([] { return tools::remote::NewHTTPClientService(); }));
  Must(c.Provide([](std::shared_ptr<tools::http::Engine> engine) {
    return http::NewServer(std::move(engine));
  }));
  // Bundles the manager client and the three handlers into one http::Deps for the router.
  Must(c.Provide([](std::shared_ptr<ManagerHTTPClient> manager,
                    std::shared_ptr<health_check::Interface> health,
                    std::shared_ptr<entity_dependencies::Handler> deps,
                    std::shared_ptr<metrics::Handler> metrics) {
    return http::NewRouter(
        http::Deps{std::move(manager), std::move(health), std::move(deps), std::move(metrics)});
  }));
  Must(c.Provide([] { return health_check::NewHandler(); }));
  // The discovery client is built on the shared HTTPClientService. The manager and dashboard
  // clients below take both of these, and they use discovery to find those services.
  Must(c.Provide([](std::shared_ptr<tools::remote::HTTPClientService> httpClient) {
    return discovery_client::NewClient(std::move(httpClient));
  }));
  Must(c.Provide([](std::shared_ptr<tools::remote::HTTPClientService> httpClient,
                    std::shared_ptr<tools::discovery_client::Interface> discovery) {
    return manager_client::NewManagerHTTPClient(std::move(httpClient), std::move(discovery));
  }));
  Must(c.Provide([](std::shared_ptr<tools::remote::HTTPClientService> httpClient,
                    std::shared_ptr<tools::discovery_client::Interface> discovery) {
    return dashboards_client::NewDashboardsHTTPClient(std::move(httpClient), std::move(discovery));
  }));
  Must(c.Provide([](std::shared_ptr<rest_service::Service> rest,
                    std::shared_ptr<dependencies_use_case::Interface> useCase) {
    // config::WalkTimeout() is read when this factory runs, not per request, so the handler keeps
    // the bound it was built with. It is zero when the configured value is too long for the clock.
    return entity_dependencies::NewHandler(
        {std::move(rest), std::move(useCase), config::WalkTimeout()});
  }));
  Must(c.Provide([](std::shared_ptr<metrics_service::Service> service,
                    std::shared_ptr<rest_service::Service> rest) {
    return metrics::NewHandler(std::move(service), std::move(rest));
  }));
}

void provideAppLayer(tools::di::Container& c) {
  Must(c.Provide([] { return rest_service::NewRestService(); }));
  // The explicit return type makes the factory yield shared_ptr<metrics_service::Service>, the
  // exact type the metrics handler's factory asks for.
  Must(c.Provide(
      []() -> std::shared_ptr<metrics_service::Service> { return metrics_service::NewService(); }));
  // Returns the Interface type rather than the concrete service, because that is what the use-case
  // factory in provideUseCasesLayer asks for.
  Must(c.Provide([](std::shared_ptr<ManagerHTTPClient> manager,
                    std::shared_ptr<DashboardHTTPClient> dashboards)
                     -> std::shared_ptr<dependencies_service::Interface> {
    return dependencies_service::NewService(std::move(manager), std::move(dashboards));
  }));
}

void provideUseCasesLayer(tools::di::Container& c) {
  // Yields dependencies_use_case::Interface, the type the entity dependencies handler's factory
  // asks for.
  Must(c.Provide([](std::shared_ptr<dependencies_service::Interface> walk)
                     -> std::shared_ptr<dependencies_use_case::Interface> {
    return dependencies_use_case::NewUseCase(std::move(walk));
  }));
}

}  // namespace

// Dials the broker at the address built from the rabbit_mq section, using a background context. On
// failure it logs through the service logger and returns the dial error. Otherwise it builds the
// Connection from the live link and also hands it the dialer itself.
tools::Result<std::shared_ptr<tools::rabbitmq::Connection>> provideRabbit() {
  const auto& r = config::Cfg().RabbitMQ;
  auto dial = tools::rabbitmq::BrokerDialer(
      tools::rabbitmq::BrokerAddress(r.User, r.Password, r.Host, r.Port, r.VHost));
  auto conn = dial(tools::Context::Background());
  if (!conn) {
    logs::ServiceLogger().ErrorfWithCtx(tools::Context::Background(),
                                        "Fail to initialize rabbitmq, error: {}", conn.error());
    return tools::Fail(conn.error());
  }
  return tools::rabbitmq::NewConnection(std::move(*conn), dial);
}

std::unique_ptr<tools::di::Container> MakeInjector() {
  auto c = std::make_unique<tools::di::Container>();
  provideAmqpLayer(*c);
  provideHttpLayer(*c);
  provideAppLayer(*c);
  provideUseCasesLayer(*c);
  return c;
}

}  // namespace depsvc::di
