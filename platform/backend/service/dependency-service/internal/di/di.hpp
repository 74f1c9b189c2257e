#pragma once
// The dependency service's container: every constructor registered once at
// the start of run; components are built on first request.

#include <memory>

#include "tools/core/error.hpp"
#include "tools/di/di.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"

namespace depsvc::di {

// Dials the broker of the rabbit_mq keys (the shared BrokerDialer) and wraps the
// connection into the reconnecting one; a failure is logged
// ("Fail to initialize rabbitmq, error: ...") and returned.
tools::Result<std::shared_ptr<tools::rabbitmq::Connection>> provideRabbit();

// Registers the constructors layer by layer (broker, HTTP, application, use
// cases). A registration the container refuses stops the program.
std::unique_ptr<tools::di::Container> MakeInjector();

}  // namespace depsvc::di
