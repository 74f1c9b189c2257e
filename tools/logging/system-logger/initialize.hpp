#pragma once
// The logging set-up of a program once it is registered: its lines also go
// to the broker, under the registered name and instance.

#include <cstdint>
#include <memory>
#include <string_view>

#include "tools/core/error.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"

namespace tools::logging {

// Adds the broker sink (routing key "logstash.<serviceName>.system") over a
// log publisher on connection and stores in GlobalLogger a logger with
// serviceName, instanceID and the program's version. The sinks added before
// stay, so every line then reaches file, console and broker once each. When
// the publisher cannot be created the error is logged and returned, and the
// logger stays as it was.
Status InitializeSystemLogger(std::string_view serviceName,
                              std::shared_ptr<rabbitmq::Connection> connection,
                              std::uint64_t instanceID);

}  // namespace tools::logging
