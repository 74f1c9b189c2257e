#pragma once
// Publisher: publishes to one exchange over a reconnecting Connection,
// re-opening its channel and re-declaring after every reconnect, and
// optionally retrying a failed publish with back-off.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"

namespace tools::rabbitmq {

// A publisher's settings: made by NewPublisher from its defaults and the
// options, fixed before the watcher starts.
struct PublisherSettings {
  ExchangeParams exchangeParams;
  bool declareQueue = false;
  QueueParams queueParams;
  std::string bindingKey;
  bool retryPublish = false;
  std::chrono::nanoseconds maxTimeout = std::chrono::seconds(15);
  LoggerConfig loggerCfg;  // DefaultLogger unless an option replaces it
  bool withTraceInjection = false;
};
using PublisherOption = std::function<void(PublisherSettings&)>;

class Publisher {
  struct Key {};  // only NewPublisher makes publishers

 public:
  Publisher(Key, std::shared_ptr<Connection> conn, PublisherSettings settings);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes msg to the exchange with the routing key; with retry on, a
  // failed attempt is retried with back-off until one succeeds, the
  // publisher is closed, or ctx ends.
  Status Publish(const Context& ctx, const std::string& key, bool mandatory, bool immediate,
                 Publishing msg);
  // Publishes every message of msgs, in order, as Publish would one after
  // the other (the same frames, retries, counts and log lines), but hands the
  // channel as many of them as it can in one command. Returns one outcome per
  // message; once ctx ends the messages not yet written fail with it.
  std::vector<Status> PublishBatch(const Context& ctx, std::vector<Outgoing> msgs, bool mandatory,
                                   bool immediate);
  // From the eleventh consecutive failed attempt on.
  bool Broken() const { return consecutiveErrors.load() > 10; }

  // True once the watcher has ended: failed publishes are no longer retried.
  bool Closed() const { return connClosed.load(); }
  // True while the channel is open on the current broker connection, its
  // exchange is declared and no re-dial runs: a publish now goes straight
  // out. While it is false a publish would only wait for the watcher (or for
  // a declaration the broker has not answered), so callers that must never
  // wait on the broker (the log sinks) drop their message instead.
  bool Ready() const;
  std::uint32_t ConsecutiveErrors() const { return consecutiveErrors.load(); }
  // Returns once the broker has taken every message published so far on the
  // current channel: it answers a declaration of the exchange (the same one,
  // which changes nothing) only after the publishes before it. A publish
  // written to the socket may otherwise still be in its buffers, and lost
  // with the process that exits next.
  Status Sync(const Context& ctx);

  const PublisherSettings& Settings() const { return settings_; }

 private:
  friend Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection>,
                                                         ExchangeParams,
                                                         std::vector<PublisherOption>);

  Status prepareChannelAndTransport(const Context& ctx);
  Status newChannel(const Context& ctx);
  Status declareAndBind(const Context& ctx, const std::string& key);
  void watchReconnect(const Context& ctx);
  // The connection is live but the channel is not usable on it: closed by
  // the broker, or left on a broker connection that a reconnect replaced.
  bool channelNeedsPreparing() const;
  std::shared_ptr<Channel> channel() const;

  const std::shared_ptr<Connection> Conn;
  const PublisherSettings settings_;
  mutable std::mutex ch_mu_;  // guards ch and declared_
  std::shared_ptr<Channel> ch;
  // Set once ch's exchange (and queue) are declared; a new channel clears it.
  bool declared_ = false;
  std::atomic<std::uint32_t> consecutiveErrors{0};
  std::atomic<bool> connClosed{false};

  std::shared_ptr<EventQueue> firstClose_, firstReconnect_;
  CancelFunc stop_;
  std::thread watcher_;
};

// Opens a channel, declares (and binds) and starts the watcher.
Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection> conn,
                                                ExchangeParams params,
                                                std::vector<PublisherOption> options = {});

// Replaces the logger settings whole; an empty record logs nothing.
PublisherOption PublisherWithLogger(LoggerConfig cfg);
PublisherOption PublisherWithRetry(bool retry);
// Declares a queue and binds it to the exchange with the binding key.
PublisherOption PublisherWithQueue(QueueParams params, std::string bindingKey);
// Ceiling of the publish back-off.
PublisherOption PublisherWithMaxTimeout(std::chrono::nanoseconds max);
// Writes the caller's trace context into the message headers.
PublisherOption PublisherWithTraceInjection(bool on);

}  // namespace tools::rabbitmq
