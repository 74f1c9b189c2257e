/*
 * Connects a program's logging to the broker: it builds a log publisher on the connection, wraps
 * it in a broker hook on the routing key for serviceName, and stores a new global logger carrying
 * that hook, the name, the instance and the version.
 */
#include "tools/logging/system-logger/initialize.hpp"

#include <fmt/format.h>

#include "tools/config/version.hpp"
#include "tools/logging/hooks/rabbitmq_hook.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/remote/logs-producer/logs_producer.hpp"

namespace tools::logging {

Status InitializeSystemLogger(std::string_view serviceName,
                              std::shared_ptr<rabbitmq::Connection> connection,
                              std::uint64_t instanceID) {
  auto publisher = logs_producer::NewLogsPublisher(std::move(connection));
  if (!publisher) {
    GlobalLogger().ErrorfWithCtx(Context::Background(),
                                 "Fail to initialize logPublisher, error: {}", publisher.error());
    return std::unexpected(publisher.error());
  }
  auto broker =
      hooks::NewRabbitmqHook(std::move(*publisher), fmt::format("logstash.{}.system", serviceName));
  // NewSystemLogger adds the hook to the base logger that the current global value shares, so
  // every entry on that base reaches the broker even before the store.
  StoreGlobalLogger(NewSystemLogger(serviceName, instanceID, GetVersion(), {std::move(broker)}));
  return {};
}

}  // namespace tools::logging
