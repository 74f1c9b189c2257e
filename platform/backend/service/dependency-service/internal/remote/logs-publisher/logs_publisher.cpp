/*
 * Builds the toolkit log publisher over the broker connection and adds this service's prefix to
 * its error.
 */
#include "platform/backend/service/dependency-service/internal/remote/logs-publisher/logs_publisher.hpp"

namespace depsvc::logs_publisher {

tools::Result<tools::logs_producer::LogsPublisher> NewLogsPublisher(
    std::shared_ptr<tools::rabbitmq::Connection> conn) {
  auto publisher = tools::logs_producer::NewLogsPublisher(std::move(conn));
  if (!publisher)
    return tools::Fail(publisher.error(),
                       "logs_publisher NewLogsPublisher NewLogsPublisher failed");
  return publisher;
}

}  // namespace depsvc::logs_publisher
