/*
 * Builds the extractors' dependency container by registering constructors in groups: the broker
 * layer, the HTTP layer, the application layer, then the program's use cases. Each constructor
 * lambda names its dependencies as parameters, and the container resolves them by type when a
 * component is fetched. ProgramProviders supplies the parts that differ between programs: a
 * replacement broker group, the API handler, the back end and the use cases. AddHttpFrame hands
 * the frame a factory that builds the container, plus the tracing hooks and the HTTP server task.
 */
#include "platform/backend/extractor/internal/di/di.hpp"

#include "platform/backend/extractor/api/http/health-check/health_check.hpp"
#include "platform/backend/extractor/api/http/metrics/metrics.hpp"
#include "platform/backend/extractor/api/http/router.hpp"
#include "platform/backend/extractor/api/http/server.hpp"
#include "platform/backend/extractor/internal/remote/discovery-client/discovery_client.hpp"
#include "platform/backend/extractor/internal/services/metrics-service/metrics_service.hpp"
#include "platform/backend/extractor/internal/tools/rest-service/rest_service.hpp"
#include "platform/backend/extractor/internal/tracer/tracer.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/broker_address.hpp"
#include "tools/rabbitmq/router.hpp"
#include "tools/rabbitmq/server.hpp"
#include "tools/remote/http-service/http_service.hpp"

namespace extractor::di {

namespace {

using tools::di::Must;

void provideAmqpLayer(tools::di::Container& c) {
  // provideRabbit returns a Result, so a failed dial shows up as the error of fetching the
  // Connection and not at registration.
  Must(c.Provide([]() { return provideRabbit(); }));
  Must(c.Provide([] { return tools::rabbitmq::NewRouter(); }));
  // The AMQP server and the logs publisher both ask for the Connection type, so both are built
  // over the same registered connection.
  Must(c.Provide([](std::shared_ptr<tools::rabbitmq::Connection> conn,
                    std::shared_ptr<tools::rabbitmq::Router> router) {
    return tools::rabbitmq::NewServer(std::move(conn), std::move(router),
                                      {tools::rabbitmq::ServerWithLogger(tools::logging::NonOwning(
                                          tools::logging::GlobalLogger()))});
  }));
  Must(c.Provide([](std::shared_ptr<tools::rabbitmq::Connection> conn) {
    return NewLogsPublisher(std::move(conn));
  }));
}

void provideHttpLayer(tools::di::Container& c, const ProgramProviders& program) {
  Must(c.Provide([](std::shared_ptr<tools::http::Engine> engine) {
    return http::NewServer(std::move(engine));
  }));
  // In this file the ModuleApi parameter is registered only through program.ApiHandler.
  Must(c.Provide([](std::shared_ptr<health_check::Interface> healthCheck,
                    std::shared_ptr<http::ModuleApi> moduleApi,
                    std::shared_ptr<metrics::Handler> metricsHandler) {
    return http::NewRouter(
        http::Deps{std::move(healthCheck), std::move(moduleApi), std::move(metricsHandler)});
  }));
  Must(c.Provide([] { return health_check::NewHandler(); }));
  Must(c.Provide([](std::shared_ptr<tools::remote::HTTPClientService> httpClient) {
    return discovery_client::NewClient(std::move(httpClient));
  }));
  // The library's default HTTP client has no user in the extractors: not provided.
  Must(c.Provide([] { return tools::remote::NewHTTPClientService(); }));
  // The API handler is registered before rest_service, which provideAppLayer adds later. Its
  // constructor can still take a rest_service because components are built only when fetched.
  if (program.ApiHandler) Must(program.ApiHandler(c));
  Must(c.Provide([](std::shared_ptr<metrics_service::Service> service,
                    std::shared_ptr<rest_service::Service> rest) {
    return metrics::NewHandler(std::move(service), std::move(rest));
  }));
}

void provideAppLayer(tools::di::Container& c, const ProgramProviders& program) {
  Must(c.Provide([] { return rest_service::NewRestService(); }));
  if (program.PluginService) Must(program.PluginService(c));
  // The explicit return type registers the component under metrics_service::Service, the type the
  // metrics handler asks for.
  Must(c.Provide(
      []() -> std::shared_ptr<metrics_service::Service> { return metrics_service::NewService(); }));
}

}  // namespace

// A single dial happens here with a background context. The same dialer goes to NewConnection so
// that a reconnect reaches the same configured broker.
tools::Result<std::shared_ptr<tools::rabbitmq::Connection>> provideRabbit() {
  const auto& r = frame::Cfg().RabbitMQ;
  auto dial = tools::rabbitmq::BrokerDialer(
      tools::rabbitmq::BrokerAddress(r.User, r.Password, r.Host, r.Port, r.VHost));
  auto conn = dial(tools::Context::Background());
  if (!conn) return tools::Fail(conn.error(), "di - provideRabbit Dial failed");
  return tools::rabbitmq::NewConnection(std::move(*conn), dial);
}

tools::Result<tools::logs_producer::LogsPublisher> NewLogsPublisher(
    std::shared_ptr<tools::rabbitmq::Connection> conn) {
  auto publisher = tools::logs_producer::NewLogsPublisher(std::move(conn));
  if (!publisher)
    return tools::Fail(publisher.error(),
                       "logs_publisher NewLogsPublisher NewLogsPublisher failed");
  return publisher;
}

// The groups are registered in a fixed order. A set AmqpLayer replaces the default broker group
// entirely, and the HTTP and app layers are always registered.
std::unique_ptr<tools::di::Container> MakeInjector(const ProgramProviders& program) {
  auto c = std::make_unique<tools::di::Container>();
  if (program.AmqpLayer) {
    Must(program.AmqpLayer(*c));
  } else {
    provideAmqpLayer(*c);
  }
  provideHttpLayer(*c, program);
  provideAppLayer(*c, program);
  if (program.UseCases) Must(program.UseCases(*c));
  return c;
}

// The providers are moved into the factory. Each make_injector call builds a fresh container from
// the same providers.
void AddHttpFrame(frame::Extensions& ext, ProgramProviders program) {
  ext.init_tracer = &tracer::InitTracer;
  ext.start_root_span = &tracer::StartRootSpan;
  ext.make_injector = [program = std::move(program)] { return MakeInjector(program); };
  // Inserting at the front puts the HTTP server task ahead of any start tasks already in the list.
  // RunPluginProgram pushes registerService after it.
  ext.starts.insert(ext.starts.begin(), &http::StartHttpServer);
}

}  // namespace extractor::di
