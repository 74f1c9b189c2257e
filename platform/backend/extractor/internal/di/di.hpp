#pragma once
// The extractors' dependency container: every constructor of the frame,
// registered once at the start of run; components are built on first fetch.

#include <functional>
#include <memory>

#include "platform/backend/extractor/frame/cmd.hpp"
#include "platform/backend/extractor/frame/config.hpp"
#include "tools/core/error.hpp"
#include "tools/di/di.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"
#include "tools/remote/logs-producer/logs_producer.hpp"

namespace extractor::di {

using ProvideFunc = std::function<tools::Status(tools::di::Container&)>;

// What differs between the extractors, registered at its place in the order.
struct ProgramProviders {
  // Group provideAmqpLayer; the frame's own broker constructors when unset.
  ProvideFunc AmqpLayer;
  // The extractor API handler: std::shared_ptr<extractor::http::ModuleApi>.
  ProvideFunc ApiHandler;
  // NewPluginService: the back end.
  ProvideFunc PluginService;
  // Group provideUseCases: NewUseCase.
  ProvideFunc UseCases;
};

// Dials the broker of the configuration (the shared BrokerDialer) and wraps
// the connection in a reconnecting Connection that re-dials the same way.
tools::Result<std::shared_ptr<tools::rabbitmq::Connection>> provideRabbit();

// The log publisher on the broker connection.
tools::Result<tools::logs_producer::LogsPublisher> NewLogsPublisher(
    std::shared_ptr<tools::rabbitmq::Connection> conn);

// Registers the constructors group by group (provideAmqpLayer,
// provideHttpLayer, provideAppLayer, provideUseCases). A registration that
// fails stops the program with a fatal line on the standard log.
std::unique_ptr<tools::di::Container> MakeInjector(const ProgramProviders& program);

// Plugs the shared frame into the program's run: the tracing set-up and root
// span, MakeInjector with the program's providers, and the HTTP server task
// (appended to ext.starts; the registration task goes after it).
void AddHttpFrame(frame::Extensions& ext, ProgramProviders program);

}  // namespace extractor::di
