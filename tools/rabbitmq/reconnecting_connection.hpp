#pragma once
// The reconnecting broker connection: a Connection re-dials whenever the
// broker drops it and tells its listeners about every close and reconnect.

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
#include "tools/rabbitmq/event_queue.hpp"
#include "tools/rabbitmq/loggers.hpp"

namespace tools::rabbitmq {

// Dials a new broker connection; gives up when ctx ends (the connection's
// Close during a re-dial).
using ConnectionFactory =
    std::function<Result<std::shared_ptr<BrokerConnection>>(const Context& ctx)>;

// A connection's settings: made by NewConnection from its defaults and the
// options, fixed before the watcher starts.
struct ConnectionSettings {
  LoggerConfig loggerCfg;  // DefaultLogger unless an option replaces it
  // Starts the tasks of the recovery lines.
  ThreadStarter threadStarter = StartThread;
};
using ConnectionOption = std::function<void(ConnectionSettings&)>;

// A broker connection that re-dials, with back-off, whenever the broker drops
// it, and tells registered listeners about every close and reconnect.
class Connection {
  struct Key {};  // only NewConnection makes connections

 public:
  Connection(Key, std::shared_ptr<BrokerConnection> conn, ConnectionFactory factory,
             ConnectionSettings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ends the connection for good. Never fails; ctx only goes to the log lines.
  // During a re-dial it ends the re-dial at once (a back-off wait, or a dial
  // the broker has not answered yet): what it dialled is closed, listeners
  // get a clean close event and the watcher ends, so nothing stays open after
  // a stop and the destructor joins at once.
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

 private:
  friend std::shared_ptr<Connection> NewConnection(std::shared_ptr<BrokerConnection>,
                                                   ConnectionFactory,
                                                   std::vector<ConnectionOption>);

  // ctx ends with the wrapper; redial, its child, also when Close comes.
  void watchReconnect(const Context& ctx, const Context& redial);
  enum class Redial {
    kDialled,  // a new broker connection is current
    kSkipped,  // another party (Close) held the flag
    kClosed,   // Close came during the re-dial, which dialled nothing that stays
  };
  Result<Redial> attemptReconnect(const Context& ctx, const Context& redial);
  void broadcastClose(const Context& ctx, Event ev);
  void broadcastReconnect(const Context& ctx, Event ev);
  void broadcast(const Context& ctx, bool close, Event ev);
  // Writes a line on a short task of its own; the watcher never waits for it.
  // When no task can be had, the watcher writes the line itself. Called on
  // the watcher only.
  void logAsync(std::function<void(const Logger&)> line);

  const ConnectionSettings settings_;
  const ConnectionFactory connectionFactory;
  mutable std::mutex conn_mu_;  // guards Connection_
  std::shared_ptr<BrokerConnection> Connection_;
  std::atomic<bool> reconnecting_{false};
  // Hands the flag over between Close and a re-dial: Close either takes it
  // (live) or finds a re-dial holding it and asks it to end, and a re-dial
  // gives it back only when no Close came.
  std::mutex close_mu_;
  bool close_requested_ = false;  // guarded by close_mu_
  CancelFunc end_redial_;         // ends the re-dial's context (Close)
  std::mutex mu;                  // guards both listener lists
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
