/*
 * Container providers: a new topic router, and a server built from the given connection and
 * router, which it takes over.
 */
#include "platform/backend/service/dependency-service/api/amqp/amqp.hpp"

namespace depsvc::amqp {

std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter() {
  return tools::rabbitmq::NewRouter();
}

std::shared_ptr<tools::rabbitmq::Server> ProvideRabbitServer(
    std::shared_ptr<tools::rabbitmq::Connection> conn,
    std::shared_ptr<tools::rabbitmq::Router> router) {
  return tools::rabbitmq::NewServer(std::move(conn), std::move(router));
}

}  // namespace depsvc::amqp
