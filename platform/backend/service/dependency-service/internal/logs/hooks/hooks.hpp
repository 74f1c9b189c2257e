#pragma once
// The broker sink of the dependency service: every log line is published to
// the log exchange in a line form of its own, under a fixed routing key.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/entry.hpp"
#include "tools/logging/hooks/hooks.hpp"
#include "tools/remote/logs-producer/logs_producer.hpp"

namespace depsvc::logs::hooks {

inline constexpr std::string_view kRoutingKey = "logstash.manager.system";
// How long one line may wait for its publish on a live connection; the line
// is then lost for the broker. While the broker is known to be away the log
// publisher drops the line at once (NewRabbitmqHook publishes with TryPublish).
inline constexpr std::chrono::seconds kPublishBound{5};

// The publish interface the hook needs (the log publisher satisfies it).
using PublishFunc =
    std::function<tools::Status(const tools::Context&, const std::string& key, bool mandatory,
                                bool immediate, tools::rabbitmq::Publishing msg)>;

// The broker line: time (RFC 3339, local, quoted), level, msg, the logger's
// own error text, then the data fields in byte order of their keys.
class BrokerFormatter final : public tools::logging::Formatter {
 public:
  tools::Status Format(tools::logging::Entry& entry, std::string& out) const override;
};

// The time as RFC 3339 in local time with whole seconds and the zone offset
// ("Z" for UTC).
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// A context whose lines are never published: set on the publish itself, so
// that whatever the publisher logs on its behalf does not loop back.
tools::Context WithoutBrokerLogging(const tools::Context& ctx);
bool IsBrokerLoggingOff(const tools::Context& ctx);

class RabbitmqHook final : public tools::logging::hooks::Hook {
 public:
  RabbitmqHook(PublishFunc publish, std::chrono::nanoseconds bound = kPublishBound);

  std::vector<tools::logging::Level> Levels() const override;
  tools::Status Fire(tools::logging::Entry& entry) override;

 private:
  PublishFunc logsPublisher_;
  BrokerFormatter formatter_;
  std::chrono::nanoseconds bound_;
};

std::shared_ptr<RabbitmqHook> NewRabbitmqHook(tools::logs_producer::LogsPublisher publisher);

}  // namespace depsvc::logs::hooks
