#pragma once
// Messages: the properties and body of a publishing, the deliveries a
// consumer receives, and the stream that hands them over.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/field_table.hpp"

namespace tools::rabbitmq {

// The error of acknowledging a delivery that came from no channel.
inline constexpr std::string_view kErrDeliveryNotInitializedText = "amqp: delivery not initialized";

// The properties and body of a message (a publishing, or the message of a delivery).
struct Publishing {
  std::optional<Table> Headers;
  std::string ContentType;
  std::string ContentEncoding;
  std::uint8_t DeliveryMode = 0;  // 0 unset, 1 transient, 2 persistent
  std::uint8_t Priority = 0;
  std::string CorrelationId;
  std::string ReplyTo;
  std::string Expiration;
  std::string MessageId;
  std::uint64_t Timestamp = 0;  // seconds since the epoch; 0 unset
  std::string Type;
  std::string UserId;
  std::string AppId;
  std::string Body;
};

class BrokerConnection;
struct ChannelState;

struct Delivery {
  Publishing Message;  // properties and body
  std::string ConsumerTag;
  std::uint64_t DeliveryTag = 0;
  bool Redelivered = false;
  std::string Exchange;
  std::string RoutingKey;

  // The channel the delivery came on; empty for a delivery made by hand.
  std::weak_ptr<BrokerConnection> conn;
  std::weak_ptr<ChannelState> channel;
  bool fromChannel = false;

  Status Ack(bool multiple) const;
  Status Reject(bool requeue) const;
};

// The deliveries of one consumer. Ends (Receive returns empty) when the
// consumer is cancelled or its channel or connection closes.
class DeliveryStream {
 public:
  explicit DeliveryStream(std::string tag = {}) : tag_(std::move(tag)) {}
  // The consumer tag, as the broker confirmed it (it names the consumer when
  // the caller left the tag empty).
  const std::string& ConsumerTag() const { return tag_; }
  std::optional<Delivery> Receive(const Context& ctx);
  void Push(Delivery d);
  void End();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Delivery> queue_;
  bool ended_ = false;
  std::string tag_;
};

}  // namespace tools::rabbitmq
