#pragma once
// The reconnecting broker connection, the messaging loggers and the listener
// queues through which the connection tells publishers and consumers about
// closes and reconnects.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/thread_starter.hpp"
#include "tools/logging/logger.hpp"
#include "tools/rabbitmq/amqp.hpp"

namespace tools::rabbitmq {

// ---- loggers -------------------------------------------------------------

// The messaging Logger is the common logging interface (ErrorfWithCtx,
// InfofWithCtx, InfolnWithCtx, TracefWithCtx, WarningfWithCtx,
// WarninglnWithCtx); the system logger implements it too.
using Logger = logging::Logger;

// Writes through the process-wide standard log (standard error, level info,
// so trace lines are dropped).
std::shared_ptr<const Logger> DefaultLogger();
// Logs nothing.
std::shared_ptr<const Logger> nopLogger();

struct LogParams {
  std::string ExchangeName;
  std::string Key;
};

struct LoggerConfig {
  std::shared_ptr<const logging::Logger> Logger;  // may be absent
  std::function<std::string(const LogParams&)> Formatter;
};

// ---- listener queues -----------------------------------------------------

// One event: none for a clean close or a successful reconnect, else the failure.
using Event = std::optional<Error>;

// A listener's queue without room: the connection hands an event over and
// waits until the listener has taken it. Queues made on one EventHub can be
// waited on together (WaitAny).
class EventHub {
 public:
  std::mutex mu;
  std::condition_variable_any cv;
};

class EventQueue {
 public:
  explicit EventQueue(std::shared_ptr<EventHub> hub = std::make_shared<EventHub>())
      : hub_(std::move(hub)) {}

  // Hands ev over; true once the listener took it, false when ctx ended or
  // the queue was closed (a listener that has gone away).
  bool Send(const Context& ctx, Event ev);
  // The next event; empty when ctx ended or the queue is closed and empty.
  std::optional<Event> Receive(const Context& ctx);
  // No more events: senders stop waiting, receivers see the end.
  void Close();
  bool Closed() const;

  // The first event of any of the queues (all on one hub): the index of its
  // queue and the event. Empty when ctx ended, or when every queue is closed.
  static std::optional<std::pair<std::size_t, Event>> WaitAny(
      const Context& ctx, const std::vector<std::shared_ptr<EventQueue>>& queues);

  const std::shared_ptr<EventHub>& hub() const { return hub_; }

 private:
  std::shared_ptr<EventHub> hub_;
  std::optional<Event> slot_;
  unsigned long long sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

// ---- Connection ----------------------------------------------------------

using ConnectionFactory = std::function<Result<std::shared_ptr<BrokerConnection>>()>;

class Connection;
using ConnectionOption = std::function<void(Connection&)>;

// A broker connection that re-dials, with back-off, whenever the broker drops
// it, and tells registered listeners about every close and reconnect.
class Connection {
  struct Key {};  // only NewConnection makes connections

 public:
  Connection(Key, std::shared_ptr<BrokerConnection> conn, ConnectionFactory factory);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ends the connection for good. Never fails; ctx only goes to the log lines.
  void Close(const Context& ctx);
  // Registers a listener for the next close (or reconnect) event. A
  // registration is good for one event of either kind: the first broadcast
  // drops every registration. Once the connection is closed for good (or
  // has given up re-dialling) the queue is closed at once.
  std::shared_ptr<EventQueue> NotifyClose(std::shared_ptr<EventQueue> receiver);
  std::shared_ptr<EventQueue> NotifyReconnect(std::shared_ptr<EventQueue> receiver);
  // True while no re-dial runs and Close has not been called.
  bool IsAlive() const { return !reconnecting_.load(); }

  // The current broker connection and its operations.
  std::shared_ptr<BrokerConnection> Current() const;
  Result<std::shared_ptr<Channel>> OpenChannel(const Context& ctx) const;
  bool IsClosed() const;
  std::string LocalAddr() const;
  void NotifyBlocked(std::function<void(bool blocked)> f) const;

  LoggerConfig loggerCfg;
  // Starts the tasks of the recovery lines.
  ThreadStarter threadStarter = StartThread;

 private:
  friend std::shared_ptr<Connection> NewConnection(std::shared_ptr<BrokerConnection>,
                                                   ConnectionFactory,
                                                   std::vector<ConnectionOption>);

  void watchReconnect(const Context& ctx);
  // Ok(true) after a dial, Ok(false) when another party held the flag.
  Result<bool> attemptReconnect(const Context& ctx);
  void broadcastClose(const Context& ctx, Event ev);
  void broadcastReconnect(const Context& ctx, Event ev);
  void broadcast(const Context& ctx, bool close, Event ev);
  // Writes a line on a short task of its own; the watcher never waits for it.
  // When no task can be had, the watcher writes the line itself. Called on
  // the watcher only.
  void logAsync(std::function<void(const Logger&)> line);

  mutable std::mutex conn_mu_;  // guards Connection_
  std::shared_ptr<BrokerConnection> Connection_;
  ConnectionFactory connectionFactory;
  std::atomic<bool> reconnecting_{false};
  std::mutex mu;  // guards both listener lists
  std::vector<std::shared_ptr<EventQueue>> notifyClose;
  std::vector<std::shared_ptr<EventQueue>> notifyReconnect;
  bool finished_ = false;  // guarded by mu: the last event has been broadcast

  CancelFunc stop_;
  std::thread watcher_;
  // The log lines' tasks, touched by the watcher only, and joined by the
  // destructor once the watcher has ended.
  struct LogTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // the line is written
  };
  std::vector<LogTask> log_tasks_;
};

// Wraps the first broker connection and starts the watcher. Cannot fail.
std::shared_ptr<Connection> NewConnection(std::shared_ptr<BrokerConnection> conn,
                                          ConnectionFactory connectionFactory,
                                          std::vector<ConnectionOption> options = {});
// Sets the connection's logger settings.
ConnectionOption ConnectionWithLogger(LoggerConfig cfg);
// Sets how the tasks of the recovery lines are started.
ConnectionOption ConnectionWithThreadStarter(ThreadStarter starter);

// The re-dial's back-off ceiling.
inline constexpr std::chrono::seconds kReconnectMaxTimeout{15};

}  // namespace tools::rabbitmq
