#pragma once
// The broker sink: ships every log line, formatted exactly as the file and
// the console receive it, to the "logstash" exchange through the log
// publisher. A line never waits on the broker: it is queued for the
// publisher, and dropped at once (the file and the console have it) while the
// broker is not ready or the queue is full. At a graceful stop Flush ships
// what is still queued, within the stop's bound.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/logging/hooks/hooks.hpp"
#include "tools/remote/logs-producer/logs_producer.hpp"

namespace tools::logging::hooks {

// Context key whose presence marks a context whose lines must not be
// published to the broker. Lines logged while publishing carry it, so they
// do not come back to the broker sink.
inline constexpr std::string_view kLogsDisableKey = "log.context.logs.disable";

// Marks ctx so that its lines skip the broker sink.
Context WithLogsDisabled(const Context& ctx);

class RabbitmqHook final : public Hook {
 public:
  // queueBytes: how many bytes of lines may wait for the broker.
  RabbitmqHook(logs_producer::LogsPublisher publisher, std::string key, std::size_t queueBytes);

  // All seven levels: panic, fatal, error, warning, info, trace, debug.
  std::vector<Level> Levels() const override;
  Status Fire(Entry& entry) override;
  void Flush(const Context& ctx) override;

  logs_producer::LogsPublisher logsPublisher;
  std::string key;

 private:
  logs_producer::LogsQueue queue_;
};

// The broker sink over publisher with the routing key (the extractors use
// "logstash.<display name>.system").
std::shared_ptr<Hook> NewRabbitmqHook(logs_producer::LogsPublisher publisher, std::string key,
                                      std::size_t queueBytes = logs_producer::kLogsQueueBytes);

}  // namespace tools::logging::hooks
