#pragma once
// The publisher that ships log lines to the broker (the topic exchange
// "logstash", retry on, logging off), and the queue through which the
// broker sinks hand it their lines.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/publisher.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"

namespace tools::logs_producer {

inline constexpr std::string_view kLogsExchange = "logstash";

struct LogsPublisher {
  std::shared_ptr<rabbitmq::Publisher> Publisher;

  Status Publish(const Context& ctx, const std::string& key, bool mandatory, bool immediate,
                 rabbitmq::Publishing msg) const {
    return Publisher->Publish(ctx, key, mandatory, immediate, std::move(msg));
  }
  bool Broken() const { return Publisher->Broken(); }
};

// The log publisher on conn; fails when the exchange cannot be declared.
Result<LogsPublisher> NewLogsPublisher(std::shared_ptr<rabbitmq::Connection> conn);

// How many bytes of lines (bodies and routing keys) may wait for the broker.
inline constexpr std::size_t kLogsQueueBytes = 4 << 20;

// The text of a line dropped for the broker.
inline constexpr std::string_view kDroppedText =
    "tools logs_producer LogsPublisher TryPublish dropped";
inline constexpr std::string_view kQueueFullText = "log queue full";

// Lines on their way to the broker. A log line must never wait on the
// broker, so the sinks only queue their lines here, and one thread of the
// queue's own publishes them in order: every line queued at the moment it
// looks, in one hand-over to the connection (Publisher::PublishBatch), so
// that shipping keeps up with a program that logs at its full request rate.
// A line that finds the publisher not ready (the broker away, the channel not
// yet declared) or the queue full is dropped at once and never sent; a line
// taken is sent once at most: a failed publish is retried until the broker is
// back, but one written just before the connection drops may be lost with it
// (the broker confirms nothing). At a graceful stop Flush lets the lines
// still queued go out first, within its bound and only while the broker
// takes them.
class LogsQueue {
 public:
  // publishCtx: the context of every publish; its values (such as the mark
  // that keeps the publisher's own lines from the broker sinks) reach
  // whatever the publisher logs.
  LogsQueue(LogsPublisher publisher, const Context& publishCtx,
            std::size_t maxBytes = kLogsQueueBytes);
  // Stops the drain at once: a publish in flight is abandoned, the lines
  // still queued are not sent.
  ~LogsQueue();
  LogsQueue(const LogsQueue&) = delete;
  LogsQueue& operator=(const LogsQueue&) = delete;

  // Queues msg for key (mandatory and immediate off) and returns at once;
  // fails when the line is dropped. The lines being published still count
  // against maxBytes until they are out.
  Status TryPublish(const std::string& key, rabbitmq::Publishing msg);

  // Waits until every line queued so far has reached the broker: published,
  // and taken by the broker (Publisher::Sync), not only written to the
  // socket, which a process that exits next may leave unsent. Gives up when
  // ctx ends, and at once while the publisher is not ready (a broker that is
  // away costs the stop nothing). True when the broker has all of them.
  bool Flush(const Context& ctx);

 private:
  void Drain();

  LogsPublisher publisher_;
  const std::size_t maxBytes_;
  Context ctx_;
  CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;         // a line queued, for the drain
  std::condition_variable_any shipped_;    // a line done with, for Flush
  std::vector<rabbitmq::Outgoing> lines_;  // guarded by mu_
  // Bytes of the lines queued and of those being published; guarded by mu_.
  std::size_t bytes_ = 0;
  // Lines queued and lines the drain is done with (sent or given up), since
  // the start; guarded by mu_.
  std::uint64_t queued_ = 0, finished_ = 0;
  std::thread drain_;
};

}  // namespace tools::logs_producer
