#pragma once
// A broker channel: declarations, bindings, prefetch, consumers and
// publishes. Each operation is a command on the connection's I/O thread; the
// caller waits until the broker answered (or its Context ends).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/broker_connection.hpp"
#include "tools/rabbitmq/field_table.hpp"
#include "tools/rabbitmq/message.hpp"

namespace tools::rabbitmq {

// How long a publish whose caller's context has already ended waits for its write.
inline constexpr std::chrono::milliseconds kPublishGrace{500};

struct Queue {
  std::string Name;
  int Messages = 0;
  int Consumers = 0;
};

class Channel {
 public:
  Channel(std::shared_ptr<BrokerConnection> conn, std::shared_ptr<ChannelState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}

  Status ExchangeDeclare(const Context& ctx, const std::string& name, const std::string& kind,
                         bool durable, bool autoDelete, bool internal, bool noWait,
                         const Table& args);
  Result<Queue> QueueDeclare(const Context& ctx, const std::string& name, bool durable,
                             bool autoDelete, bool exclusive, bool noWait, const Table& args);
  Status QueueBind(const Context& ctx, const std::string& name, const std::string& key,
                   const std::string& exchange, bool noWait, const Table& args);
  Status Qos(const Context& ctx, int prefetchCount, int prefetchSize, bool global);
  Result<std::shared_ptr<DeliveryStream>> Consume(const Context& ctx, const std::string& queue,
                                                  const std::string& consumer, bool autoAck,
                                                  bool exclusive, bool noLocal, bool noWait,
                                                  const Table& args);
  Status Cancel(const Context& ctx, const std::string& consumer, bool noWait);
  // Waits for the write within ctx; when ctx has already ended, within kPublishGrace.
  Status Publish(const Context& ctx, const std::string& exchange, const std::string& key,
                 bool mandatory, bool immediate, const Publishing& msg);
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
