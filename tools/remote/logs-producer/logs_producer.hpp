#pragma once
// The publisher that ships log lines to the broker: the topic exchange
// "logstash", retry on, logging off.

#include <memory>
#include <string>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/rabbitmq/publisher.hpp"

namespace tools::logs_producer {

inline constexpr std::string_view kLogsExchange = "logstash";

struct LogsPublisher {
  std::shared_ptr<rabbitmq::Publisher> Publisher;

  Status Publish(const Context& ctx, const std::string& key, bool mandatory, bool immediate,
                 rabbitmq::Publishing msg) const {
    return Publisher->Publish(ctx, key, mandatory, immediate, std::move(msg));
  }
  // Publishes only when the publisher can do so at once; while the broker
  // connection is down, re-dialling, or its channel is being re-opened, it
  // fails at once with the closed error instead of waiting (the message is
  // dropped). A log line must never wait for a broker known to be away.
  Status TryPublish(const Context& ctx, const std::string& key, bool mandatory, bool immediate,
                    rabbitmq::Publishing msg) const {
    if (!Publisher->Ready()) {
      return Fail(rabbitmq::ErrClosed(), "tools logs_producer LogsPublisher TryPublish dropped");
    }
    return Publisher->Publish(ctx, key, mandatory, immediate, std::move(msg));
  }
  bool Broken() const { return Publisher->Broken(); }
};

// The log publisher on conn; fails when the exchange cannot be declared.
Result<LogsPublisher> NewLogsPublisher(std::shared_ptr<rabbitmq::Connection> conn);

}  // namespace tools::logs_producer
