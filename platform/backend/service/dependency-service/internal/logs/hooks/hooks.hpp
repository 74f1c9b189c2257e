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

// Hands one line to the broker without waiting on it (NewRabbitmqHook queues
// it for the log publisher, mandatory and immediate off); fails when the
// line is dropped for the broker.
using PublishFunc =
    std::function<tools::Status(const std::string& key, tools::rabbitmq::Publishing msg)>;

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

// Ships the lines still waiting for the broker, giving up when ctx ends.
using FlushFunc = std::function<void(const tools::Context& ctx)>;

class RabbitmqHook final : public tools::logging::hooks::Hook {
 public:
  explicit RabbitmqHook(PublishFunc publish, FlushFunc flush = {});

  std::vector<tools::logging::Level> Levels() const override;
  tools::Status Fire(tools::logging::Entry& entry) override;
  void Flush(const tools::Context& ctx) override;

 private:
  PublishFunc logsPublisher_;
  FlushFunc flush_;
  BrokerFormatter formatter_;
};

// The hook over a queue of lines that the log publisher drains; the queue
// publishes with the marked context, so what the publisher logs on behalf
// of a line is not published again.
std::shared_ptr<RabbitmqHook> NewRabbitmqHook(tools::logs_producer::LogsPublisher publisher);

}  // namespace depsvc::logs::hooks
