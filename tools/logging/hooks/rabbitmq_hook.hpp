#pragma once
// The broker sink: ships every log line, formatted exactly as the file and
// the console receive it, to the "logstash" exchange through the log
// publisher. While the broker is known to be away (connection down or
// re-dialling, channel closed) a line is dropped at once; a publish on a live
// connection is bounded in time, and a line that misses the bound is dropped.

#include <chrono>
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

inline constexpr std::chrono::milliseconds kRabbitmqHookPublishBound{2000};

class RabbitmqHook final : public Hook {
 public:
  RabbitmqHook(logs_producer::LogsPublisher publisher, std::string key,
               std::chrono::milliseconds bound)
      : logsPublisher(std::move(publisher)), key(std::move(key)), bound_(bound) {}

  // All seven levels: panic, fatal, error, warning, info, trace, debug.
  std::vector<Level> Levels() const override;
  Status Fire(Entry& entry) override;

  logs_producer::LogsPublisher logsPublisher;
  std::string key;

 private:
  std::chrono::milliseconds bound_;
};

// The broker sink over publisher with the routing key (the extractors use
// "logstash.<display name>.system").
std::shared_ptr<Hook> NewRabbitmqHook(logs_producer::LogsPublisher publisher, std::string key,
                                      std::chrono::milliseconds bound = kRabbitmqHookPublishBound);

}  // namespace tools::logging::hooks
