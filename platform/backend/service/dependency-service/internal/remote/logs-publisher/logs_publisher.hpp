#pragma once
// The program's log publisher over the broker connection.

#include <memory>

#include "tools/core/error.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"
#include "tools/remote/logs-producer/logs_producer.hpp"

namespace depsvc::logs_publisher {

tools::Result<tools::logs_producer::LogsPublisher> NewLogsPublisher(
    std::shared_ptr<tools::rabbitmq::Connection> conn);

}  // namespace depsvc::logs_publisher
