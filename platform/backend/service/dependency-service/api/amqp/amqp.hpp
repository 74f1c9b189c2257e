#pragma once
// The broker side of the program's container: the topic router (no queue
// groups: this program consumes nothing) and the consumer server over it.

#include <memory>

#include "tools/rabbitmq/reconnecting_connection.hpp"
#include "tools/rabbitmq/router.hpp"
#include "tools/rabbitmq/server.hpp"

namespace depsvc::amqp {

std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter();

std::shared_ptr<tools::rabbitmq::Server> ProvideRabbitServer(
    std::shared_ptr<tools::rabbitmq::Connection> conn,
    std::shared_ptr<tools::rabbitmq::Router> router);

}  // namespace depsvc::amqp
