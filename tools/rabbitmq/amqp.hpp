#pragma once
// A small AMQP 0-9-1 client on rabbitmq-c.
//
// A rabbitmq-c connection state must not be touched by two threads at once, so
// each BrokerConnection runs one I/O thread that owns the state: callers post
// commands to it and wait for their completion within their Context. The
// release of the last handle ends the thread and joins it; nothing the thread
// runs holds a handle. The same
// thread reads every incoming frame (deliveries, broker-side closes, blocked
// notices) and keeps heartbeats going. A publish is one command, so the frames
// of one message are never interleaved with another's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/field_table.hpp"

namespace tools::rabbitmq {

// The error of an operation on a connection or channel that is not open.
inline constexpr std::string_view kErrClosedText = "amqp: channel/connection is not open";
// The error of acknowledging a delivery that came from no channel.
inline constexpr std::string_view kErrDeliveryNotInitializedText = "amqp: delivery not initialized";

// How long a publish whose caller's context has already ended waits for its write.
inline constexpr std::chrono::milliseconds kPublishGrace{500};
// How long the last handle's release waits for the polite close of the
// connection before it cuts the socket.
inline constexpr std::chrono::milliseconds kStopGrace{500};

// Payload of errors that come from the broker or the client library.
struct AmqpError {
  int code = 0;  // AMQP reply code; 0 for client-side failures
  std::string reason;
  bool server = false;  // raised by the broker
};
// Payload of kErrClosedText errors.
struct ClosedError {};

Error ErrClosed();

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
  Status Nack(bool multiple, bool requeue) const;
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

struct Queue {
  std::string Name;
  int Messages = 0;
  int Consumers = 0;
};

// One broker channel. Operations block the caller until the broker answered
// (or the caller's Context ends).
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
  std::shared_ptr<BrokerConnection> conn_;
  std::shared_ptr<ChannelState> state_;
};

struct DialConfig {
  std::chrono::seconds Heartbeat{10};
  std::string Locale = "en_US";
  std::chrono::milliseconds DialTimeout{30000};
  // Bound of one synchronous request to the broker; a broker that does not
  // answer within it loses the connection.
  std::chrono::milliseconds RPCTimeout{10000};
};

// Dials amqp://user:password@host:port/vhost (user and password default to
// guest; the vhost of an empty path, or of "/", is "/"; "%2f" encodes "/").
Result<std::shared_ptr<BrokerConnection>> DialWithConfig(const std::string& url,
                                                         const DialConfig& config);

class BrokerConnection : public std::enable_shared_from_this<BrokerConnection> {
  struct Key {};  // only DialWithConfig makes connections

 public:
  explicit BrokerConnection(Key);
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;

  // Opens a new channel.
  Result<std::shared_ptr<Channel>> OpenChannel(const Context& ctx);
  // Closes the connection cleanly (waiting for the broker within ctx). A
  // second close fails with the closed error.
  Status Close(const Context& ctx);
  bool IsClosed() const { return closed_.load(); }
  // "host:port" of the local end.
  std::string LocalAddr() const { return local_addr_; }
  // Server properties of the connection (product, version, ...), as texts.
  const std::map<std::string, std::string>& ServerProperties() const { return server_props_; }
  // Waits until the connection has closed; returns the close error, none for a
  // clean close. Empty optional-of-optional when ctx ended first.
  std::optional<std::optional<Error>> WaitClose(const Context& ctx);
  // Calls f(true) when the broker blocks the connection and f(false) when it
  // unblocks it; f runs on the I/O thread: it must not block, nor hold a
  // handle of the connection.
  void NotifyBlocked(std::function<void(bool blocked)> f);

  // Runs f on the I/O thread and waits for its result within ctx. Internal.
  template <class T>
  Result<T> Call(const Context& ctx, std::function<Result<T>(void* state)> f);

 private:
  friend Result<std::shared_ptr<BrokerConnection>> DialWithConfig(const std::string&,
                                                                  const DialConfig&);
  friend class Channel;
  friend struct Delivery;
  struct Impl;

  void Post(std::function<void(void* state)> cmd, std::function<void()> on_closed);
  void Loop();
  void Shutdown(std::optional<Error> err);
  void HandleFrame(void* frame);
  Status CheckReply(std::uint16_t channel, std::string_view op);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
  std::string local_addr_;
  std::map<std::string, std::string> server_props_;
  std::thread io_;
};

template <class T>
Result<T> BrokerConnection::Call(const Context& ctx, std::function<Result<T>(void* state)> f) {
  struct Done {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<T>> result;
  };
  auto done = std::make_shared<Done>();
  Post(
      [done, f = std::move(f)](void* state) {
        Result<T> r = f(state);
        std::lock_guard lock(done->mu);
        done->result.emplace(std::move(r));
        done->cv.notify_all();
      },
      [done] {
        std::lock_guard lock(done->mu);
        done->result.emplace(Fail(ErrClosed()));
        done->cv.notify_all();
      });
  std::unique_lock lock(done->mu);
  if (!ctx.Wait(done->cv, lock, [&] { return done->result.has_value(); })) {
    return Fail(ctx.Err().value_or(Error(std::string(kContextCanceledText))));
  }
  return std::move(*done->result);
}

}  // namespace tools::rabbitmq
