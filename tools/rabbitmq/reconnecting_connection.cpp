#include "tools/rabbitmq/reconnecting_connection.hpp"

#include <exception>

#include "tools/backoff/backoff.hpp"

namespace tools::rabbitmq {

Connection::Connection(Key, std::shared_ptr<BrokerConnection> conn, ConnectionFactory factory,
                       ConnectionSettings settings)
    : settings_(std::move(settings)),
      connectionFactory(std::move(factory)),
      Connection_(std::move(conn)) {}

std::shared_ptr<Connection> NewConnection(std::shared_ptr<BrokerConnection> conn,
                                          ConnectionFactory connectionFactory,
                                          std::vector<ConnectionOption> options) {
  ConnectionSettings settings;
  settings.loggerCfg.Logger = DefaultLogger();
  for (auto& opt : options) opt(settings);
  auto c = std::make_shared<Connection>(Connection::Key{}, std::move(conn),
                                        std::move(connectionFactory), std::move(settings));
  // The watcher's context ends only when the wrapper itself goes away.
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto [redial, end_redial] = ctx.WithCancel();
  c->stop_ = cancel;
  c->end_redial_ = end_redial;
  c->watcher_ = std::thread(
      [raw = c.get(), ctx = ctx, redial = redial] { raw->watchReconnect(ctx, redial); });
  return c;
}

ConnectionOption ConnectionWithLogger(LoggerConfig cfg) {
  return [cfg = std::move(cfg)](ConnectionSettings& c) { c.loggerCfg = cfg; };
}

ConnectionOption ConnectionWithThreadStarter(ThreadStarter starter) {
  return [starter = std::move(starter)](ConnectionSettings& c) { c.threadStarter = starter; };
}

Connection::~Connection() {
  if (stop_) stop_();
  if (watcher_.joinable()) watcher_.join();
  // The watcher has ended: no task is started any more.
  for (auto& t : log_tasks_) t.thread.join();
}

std::shared_ptr<BrokerConnection> Connection::Current() const {
  std::lock_guard lock(conn_mu_);
  return Connection_;
}

Result<std::shared_ptr<Channel>> Connection::OpenChannel(const Context& ctx) const {
  return Current()->OpenChannel(ctx);
}
bool Connection::IsClosed() const {
  return Current()->IsClosed();
}
std::string Connection::LocalAddr() const {
  return Current()->LocalAddr();
}
void Connection::NotifyBlocked(std::function<void(bool)> f) const {
  Current()->NotifyBlocked(std::move(f));
}

// After the last event (a close, or a given-up re-dial) no event will come:
// a registration made then is closed at once rather than left waiting.
std::shared_ptr<EventQueue> Connection::NotifyClose(std::shared_ptr<EventQueue> receiver) {
  std::lock_guard lock(mu);
  if (finished_) {
    receiver->Close();
  } else {
    notifyClose.push_back(receiver);
  }
  return receiver;
}

std::shared_ptr<EventQueue> Connection::NotifyReconnect(std::shared_ptr<EventQueue> receiver) {
  std::lock_guard lock(mu);
  if (finished_) {
    receiver->Close();
  } else {
    notifyReconnect.push_back(receiver);
  }
  return receiver;
}

namespace {
// A line that cannot be written (no memory for it) is lost; the task that
// writes it goes on.
void writeLine(const Logger& logger, const std::function<void(const Logger&)>& line) noexcept {
  try {
    line(logger);
  } catch (const std::exception&) {
  }
}
}  // namespace

void Connection::logAsync(std::function<void(const Logger&)> line) {
  std::shared_ptr<const Logger> logger =
      settings_.loggerCfg.Logger ? settings_.loggerCfg.Logger : nopLogger();
  // Tasks whose line is written only have to return: joined at once.
  std::erase_if(log_tasks_, [](LogTask& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  try {
    // Everything that can fail comes before the start, and the room for the
    // task is made first: a started task is always owned.
    log_tasks_.reserve(log_tasks_.size() + 1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread task = settings_.threadStarter([logger, done, line] {
      writeLine(*logger, line);
      done->store(true);
    });
    log_tasks_.push_back(LogTask{std::move(task), std::move(done)});
  } catch (const std::exception& e) {
    // No task to be had (no thread, no memory): the watcher writes the line
    // itself, after the reason.
    writeLine(*logger, [&e](const Logger& l) {
      l.WarningfWithCtx(Context::Background(),
                        "tools rabbitmq Connection logAsync start failed: {}", e.what());
    });
    writeLine(*logger, line);
  }
}

void Connection::watchReconnect(const Context& ctx, const Context& redial) {
  const Context logCtx = Context::Background();
  // The broker connection whose drop was handled last. Finding it current
  // again means Close took the flag before the re-dial could: nothing
  // replaced it, and it counts as closed cleanly.
  std::shared_ptr<BrokerConnection> handled;
  for (;;) {
    auto conn = Current();
    Event ev;
    if (conn != handled) {
      auto closed = conn->WaitClose(ctx);
      if (!closed) return;  // the wrapper is being destroyed
      ev = std::move(*closed);
    }
    if (!ev) {
      broadcastClose(ctx, std::nullopt);
      return;
    }
    handled = conn;
    logAsync([logCtx, err = *ev](const Logger& l) {
      l.WarningfWithCtx(logCtx, "tools rabbitmq Connection watchReconnect NotifyClose failed: {}",
                        err);
    });
    auto r = attemptReconnect(ctx, redial);
    if (r && *r == Redial::kClosed) {
      // Closed for good during the re-dial: as after a close while live.
      broadcastClose(ctx, std::nullopt);
      return;
    }
    if (!r) {
      if (ctx.Done()) return;
      logAsync([logCtx, err = r.error()](const Logger& l) {
        l.ErrorfWithCtx(logCtx, "tools rabbitmq Connection attemptReconnect failed: {}", err);
      });
      broadcastReconnect(ctx, r.error());
      return;
    }
    logAsync([logCtx](const Logger& l) {
      l.InfolnWithCtx(logCtx,
                      "tools rabbitmq Connection attemptReconnect reconnected successfully");
    });
    broadcastReconnect(ctx, std::nullopt);
  }
}

Result<Connection::Redial> Connection::attemptReconnect(const Context& ctx, const Context& redial) {
  std::shared_ptr<const Logger> logger =
      settings_.loggerCfg.Logger ? settings_.loggerCfg.Logger : nopLogger();
  auto backoff = NewBackoff(kReconnectMaxTimeout, BackoffWithLogger(logger));
  {
    std::lock_guard lock(close_mu_);
    bool expected = false;
    if (!reconnecting_.compare_exchange_strong(expected, true)) return Redial::kSkipped;
  }
  // Close ended the re-dial (rather than the wrapper's end, which ends ctx).
  auto closed = [&] { return redial.Done() && !ctx.Done(); };
  const Context logCtx = Context::Background();
  for (;;) {
    if (auto st = backoff->BackoffRetry(redial); !st) {
      if (closed()) return Redial::kClosed;
      return Fail(st.error(), "tools rabbitmq Connection attemptReconnect BackoffRetry failed");
    }
    auto conn = connectionFactory(redial);
    if (conn) {
      std::unique_lock lock(close_mu_);
      if (close_requested_) {
        lock.unlock();
        // Dialled as Close came: released here, which closes it and joins
        // its thread. The closed one stays current.
        conn->reset();
        return Redial::kClosed;
      }
      {
        std::lock_guard conn_lock(conn_mu_);
        Connection_ = std::move(*conn);
      }
      reconnecting_.store(false);
      return Redial::kDialled;
    }
    if (closed()) return Redial::kClosed;  // the dial was given up
    logAsync([logCtx, err = conn.error()](const Logger& l) {
      l.InfofWithCtx(
          logCtx, "tools rabbitmq Connection attemptReconnect connectionFactory failed: {}", err);
    });
  }
}

void Connection::broadcastClose(const Context& ctx, Event ev) {
  broadcast(ctx, true, std::move(ev));
}
void Connection::broadcastReconnect(const Context& ctx, Event ev) {
  broadcast(ctx, false, std::move(ev));
}

void Connection::broadcast(const Context& ctx, bool close, Event ev) {
  std::lock_guard lock(mu);
  if (close || ev) finished_ = true;  // the watcher ends after this event
  std::vector<std::shared_ptr<EventQueue>> taken =
      close ? std::move(notifyClose) : std::move(notifyReconnect);
  notifyClose.clear();
  notifyReconnect.clear();
  for (auto& q : taken) {
    q->Send(ctx, ev);
    q->Close();
  }
}

void Connection::Close(const Context& ctx) {
  const Logger& log = settings_.loggerCfg.Logger ? *settings_.loggerCfg.Logger : *nopLogger();
  try {
    {
      std::lock_guard lock(close_mu_);
      if (close_requested_) return;  // a second Close does nothing
      close_requested_ = true;
      bool expected = false;
      if (!reconnecting_.compare_exchange_strong(expected, true)) {
        // A re-dial holds the flag (or gave up): it ends now, and the watcher
        // then broadcasts the close.
        end_redial_();
        return;
      }
    }
    if (auto st = Current()->Close(ctx); !st) {
      log.ErrorfWithCtx(ctx, "tools rabbitmq Connection Close Close failed: {}", st.error());
    }
  } catch (const std::exception& e) {
    log.ErrorfWithCtx(ctx, "tools rabbitmq Connection Close recover: {}", e.what());
  }
}

}  // namespace tools::rabbitmq
