#pragma once
// A broker channel: declarations, bindings, prefetch, consumers and
// publishes. Each operation is a command on the connection's I/O thread; the
// caller waits until the broker answered (or its Context ends).
//
// The settings of an operation come as one record, named at the call:
// `ch.QueueDeclare(ctx, {.AutoDelete = true, .Exclusive = true})` (each field
// has a default, so a record names only what differs). NoWait is kept in the
// records but every operation waits for the broker's answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/broker_connection.hpp"
#include "tools/rabbitmq/field_table.hpp"
#include "tools/rabbitmq/message.hpp"

namespace tools::rabbitmq {

// How long a publish whose caller's context has already ended waits for its write.
inline constexpr std::chrono::milliseconds kPublishGrace{500};

struct ExchangeParams {
  std::string Name{};
  std::string Kind{};  // AMQP exchange type, e.g. "topic"
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  bool NoWait = false;
  Table Args{};
};

struct QueueParams {
  std::string Name{};  // empty lets the broker name the queue
  bool Durable = false;
  bool AutoDelete = false;
  bool Exclusive = false;
  bool NoWait = false;
  Table Args{};
};

// Binds Queue to Exchange under the routing key Key.
struct BindParams {
  std::string Queue{};
  std::string Key{};
  std::string Exchange{};
  bool NoWait = false;
  Table Args{};
};

struct QosParams {
  int PrefetchCount = 0;
  int PrefetchSize = 0;
  bool Global = false;  // for the whole connection rather than this channel
};

struct ConsumeParams {
  std::string Queue{};     // empty: the queue declared last on the channel
  std::string Consumer{};  // the consumer tag; empty lets the broker name it
  bool AutoAck = false;
  bool Exclusive = false;
  bool NoLocal = false;
  bool NoWait = false;
  Table Args{};
};

// Where a message goes, and what the broker does with one it cannot route.
struct PublishParams {
  std::string Exchange{};
  std::string Key{};
  bool Mandatory = false;
  bool Immediate = false;
};

// One message of a batch, with its own routing key.
struct Outgoing {
  std::string Key;
  Publishing Msg;
};
using OutgoingBatch = std::shared_ptr<const std::vector<Outgoing>>;

// How far a batch got: how many messages it wrote, and why it stopped
// before the next one (success when it wrote them all).
struct BatchWritten {
  std::size_t Count = 0;
  Status Stopped;
};

struct Queue {
  std::string Name;
  int Messages = 0;
  int Consumers = 0;
};

class Channel {
 public:
  Channel(std::shared_ptr<BrokerConnection> conn, std::shared_ptr<ChannelState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}

  Status ExchangeDeclare(const Context& ctx, const ExchangeParams& params);
  Result<Queue> QueueDeclare(const Context& ctx, const QueueParams& params);
  Status QueueBind(const Context& ctx, const BindParams& params);
  Status Qos(const Context& ctx, const QosParams& params);
  Result<std::shared_ptr<DeliveryStream>> Consume(const Context& ctx, const ConsumeParams& params);
  // Cancels the consumer with tag consumer; its stream ends.
  Status Cancel(const Context& ctx, const std::string& consumer);
  // Waits for the write within ctx; when ctx has already ended, within kPublishGrace.
  Status Publish(const Context& ctx, const PublishParams& to, const Publishing& msg);
  // Publishes (*batch)[from..] to to.Exchange, each under its own key (to.Key
  // is not used), in order, in one command of the I/O thread: their frames go
  // out together instead of a wake of the I/O thread and a wait per message.
  // Each message's frames are those Publish writes. Stops at the first
  // message that cannot be written. Waits as Publish does.
  BatchWritten PublishBatch(const Context& ctx, const PublishParams& to, const OutgoingBatch& batch,
                            std::size_t from = 0);
  Status Close(const Context& ctx);

  bool IsClosed() const;
  // Calls f once when the channel closes (the broker closed it, it was
  // closed here, or its connection ended); at once when it already has. f
  // may run on the I/O thread: it must not block, nor hold a handle of the
  // connection (the I/O thread cannot end its own connection).
  void NotifyClose(std::function<void()> f) const;
  std::uint16_t Id() const;
  const std::shared_ptr<BrokerConnection>& Connection() const { return conn_; }

 private:
  // Runs f on the I/O thread while the channel is open.
  template <class T, class F>
  Result<T> Run(const Context& ctx, F f) const;

  std::shared_ptr<BrokerConnection> conn_;
  std::shared_ptr<ChannelState> state_;
};

}  // namespace tools::rabbitmq
