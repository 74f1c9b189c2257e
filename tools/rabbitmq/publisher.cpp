#include "tools/rabbitmq/publisher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tools/backoff/backoff.hpp"
#include "tools/rabbitmq/middlewares/headers_carrier.hpp"
#include "tools/tracing/tracing.hpp"

namespace tools::rabbitmq {

Publisher::Publisher(Key, std::shared_ptr<Connection> conn, PublisherSettings settings)
    : Conn(std::move(conn)), settings_(std::move(settings)) {}

Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection> conn,
                                                ExchangeParams params,
                                                std::vector<PublisherOption> options) {
  PublisherSettings settings;
  settings.exchangeParams = std::move(params);
  settings.loggerCfg.Logger = DefaultLogger();
  for (auto& opt : options) opt(settings);
  if (!settings.loggerCfg.Logger) settings.loggerCfg.Logger = nopLogger();
  auto p = std::make_shared<Publisher>(Publisher::Key{}, std::move(conn), std::move(settings));
  if (auto st = p->prepareChannelAndTransport(Context::Background()); !st) {
    return Fail(st.error(), "tools rabbitmq NewPublisher prepareChannelAndTransport failed");
  }
  // The watcher's context ends only when the publisher itself goes away.
  auto [ctx, cancel] = Context::Background().WithCancel();
  p->stop_ = cancel;
  // Register before returning, so no event after creation can be missed.
  auto hub = std::make_shared<EventHub>();
  p->firstClose_ = p->Conn->NotifyClose(std::make_shared<EventQueue>(hub));
  p->firstReconnect_ = p->Conn->NotifyReconnect(std::make_shared<EventQueue>(hub));
  p->watcher_ = std::thread([raw = p.get(), ctx = ctx] { raw->watchReconnect(ctx); });
  return p;
}

PublisherOption PublisherWithLogger(LoggerConfig cfg) {
  return [cfg = std::move(cfg)](PublisherSettings& p) { p.loggerCfg = cfg; };
}
PublisherOption PublisherWithRetry(bool retry) {
  return [retry](PublisherSettings& p) { p.retryPublish = retry; };
}
PublisherOption PublisherWithQueue(QueueParams params, std::string bindingKey) {
  return [params = std::move(params), key = std::move(bindingKey)](PublisherSettings& p) {
    p.declareQueue = true;
    p.queueParams = params;
    p.bindingKey = key;
  };
}
PublisherOption PublisherWithMaxTimeout(std::chrono::nanoseconds max) {
  return [max](PublisherSettings& p) { p.maxTimeout = max; };
}
PublisherOption PublisherWithTraceInjection(bool on) {
  return [on](PublisherSettings& p) { p.withTraceInjection = on; };
}

Publisher::~Publisher() {
  if (stop_) stop_();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<Channel> Publisher::channel() const {
  std::lock_guard lock(ch_mu_);
  return ch;
}

Status Publisher::newChannel(const Context& ctx) {
  auto c = Conn->OpenChannel(ctx);
  if (!c) return Fail(c.error(), "tools rabbitmq Publisher newChannel Channel failed");
  std::lock_guard lock(ch_mu_);
  declared_ = false;
  ch = std::move(*c);
  return {};
}

Status Publisher::declareAndBind(const Context& ctx, const std::string& key) {
  auto c = channel();
  const ExchangeParams& e = settings_.exchangeParams;
  if (auto st = c->ExchangeDeclare(ctx, e); !st) {
    return Fail(st.error(), "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed");
  }
  if (!settings_.declareQueue) return {};
  const QueueParams& q = settings_.queueParams;
  auto queue = c->QueueDeclare(ctx, q);
  if (!queue)
    return Fail(queue.error(), "tools rabbitmq Publisher declareAndBind QueueDeclare failed");
  if (auto st = c->QueueBind(ctx, {.Queue = queue->Name, .Key = key, .Exchange = e.Name}); !st) {
    return Fail(st.error(), "tools rabbitmq Publisher declareAndBind QueueBind failed");
  }
  return {};
}

Status Publisher::prepareChannelAndTransport(const Context& ctx) {
  if (auto st = newChannel(ctx); !st) {
    return Fail(st.error(),
                "tools rabbitmq Publisher prepareChannelAndTransport newChannel failed");
  }
  if (auto st = declareAndBind(ctx, settings_.bindingKey); !st) {
    return Fail(st.error(),
                "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed");
  }
  std::lock_guard lock(ch_mu_);
  declared_ = true;
  return {};
}

Status Publisher::Publish(const Context& ctx, const std::string& key, bool mandatory,
                          bool immediate, Publishing msg) {
  std::vector<Outgoing> one;
  one.push_back(Outgoing{key, std::move(msg)});
  return std::move(PublishBatch(ctx, std::move(one), mandatory, immediate).front());
}

std::vector<Status> Publisher::PublishBatch(const Context& ctx, std::vector<Outgoing> msgs,
                                            bool mandatory, bool immediate) {
  const Logger& log = *settings_.loggerCfg.Logger;
  if (settings_.withTraceInjection) {
    for (auto& m : msgs) {
      if (!m.Msg.Headers) m.Msg.Headers.emplace();
      middlewares::HeadersCarrier carrier(*m.Msg.Headers);
      tracing::Inject(ctx, [&](std::string_view name, std::string_view value) {
        carrier.Set(std::string(name), std::string(value));
      });
    }
  }
  const auto batch = std::make_shared<const std::vector<Outgoing>>(std::move(msgs));
  std::vector<Status> out(batch->size());
  const PublishParams to{
      .Exchange = settings_.exchangeParams.Name, .Mandatory = mandatory, .Immediate = immediate};
  // Each message starts its back-off from the shortest wait, as a Publish of
  // its own would.
  std::unique_ptr<Backoff> backoff;
  for (std::size_t next = 0; next < batch->size();) {
    // Read the channel at every attempt: the watcher may have opened a new one.
    auto written = channel()->PublishBatch(ctx, to, batch, next);
    for (std::size_t i = next; i < next + written.Count; ++i) {
      consecutiveErrors.store(0);
      if (log.Enabled(logging::Level::kInfo)) {
        LogParams params{settings_.exchangeParams.Name, (*batch)[i].Key};
        std::string line = settings_.loggerCfg.Formatter
                               ? settings_.loggerCfg.Formatter(params)
                               : fmt::format("{{{} {}}}", params.ExchangeName, params.Key);
        log.InfolnWithCtx(ctx, line);
      }
    }
    if (written.Count > 0) backoff.reset();
    next += written.Count;
    if (written.Stopped) continue;  // all written
    const Error& err = written.Stopped.error();
    log.WarninglnWithCtx(ctx, fmt::format("tools rabbitmq Publisher Publish failed: {}", err));
    consecutiveErrors.fetch_add(1);
    if (!settings_.retryPublish || connClosed.load()) {
      out[next++] = Fail(err, "tools rabbitmq Publisher Publish retryPublish failed");
      backoff.reset();
      continue;
    }
    if (!backoff)
      backoff = NewBackoff(settings_.maxTimeout, BackoffWithLogger(settings_.loggerCfg.Logger));
    if (auto w = backoff->BackoffRetry(ctx); !w) {
      for (; next < batch->size(); ++next) {
        out[next] = Fail(w.error(), "tools rabbitmq Publish BackoffRetry failed");
      }
    }
  }
  return out;
}

Status Publisher::Sync(const Context& ctx) {
  auto c = channel();
  if (!c) return Fail(ErrClosed(), "tools rabbitmq Publisher Sync");
  return c->ExchangeDeclare(ctx, settings_.exchangeParams);
}

bool Publisher::Ready() const {
  if (!Conn->IsAlive()) return false;
  std::shared_ptr<Channel> c;
  {
    std::lock_guard lock(ch_mu_);
    if (!declared_) return false;
    c = ch;
  }
  return c && !c->IsClosed() && c->Connection() == Conn->Current();
}

bool Publisher::channelNeedsPreparing() const {
  // A re-dial runs (or the end), or is about to: the broker connection has
  // dropped and its watcher has not yet begun the re-dial. Either way the
  // reconnect event will come; a channel opened now would only fail.
  if (!Conn->IsAlive()) return false;
  auto current = Conn->Current();
  if (!current || current->IsClosed()) return false;
  auto c = channel();
  return !c || c->IsClosed() || c->Connection() != current;
}

namespace {
// Waits between preparations that fail while the connection stays live (the
// broker refused the channel or the declaration): short, so that shipping
// resumes soon after the broker accepts again, and growing to a ceiling so
// that a lasting refusal costs little.
constexpr std::chrono::milliseconds kPrepareRetryFirst{250};
constexpr std::chrono::milliseconds kPrepareRetryMax{2000};
}  // namespace

void Publisher::watchReconnect(const Context& ctx) {
  const Logger& log = *settings_.loggerCfg.Logger;
  const Context logCtx = Context::Background();
  std::shared_ptr<EventQueue> closeQ = std::move(firstClose_),
                              reconnectQ = std::move(firstReconnect_);
  // Set after a preparation failed on a live connection: the next attempt
  // waits for retryWait (or for an event that makes it moot).
  bool retryPending = false;
  std::chrono::milliseconds retryWait{0};
  for (;;) {
    // Registered before the channel is looked at, so a reconnect that
    // completes meanwhile is either seen below or delivered to us.
    if (!closeQ) {
      auto hub = std::make_shared<EventHub>();
      closeQ = Conn->NotifyClose(std::make_shared<EventQueue>(hub));
      reconnectQ = Conn->NotifyReconnect(std::make_shared<EventQueue>(hub));
    }
    // After a reconnect (also one that completed while we were busy), or
    // after the broker closed the channel while the connection lives.
    if (!retryPending && channelNeedsPreparing()) {
      if (auto st = prepareChannelAndTransport(ctx); !st) {
        if (ctx.Done()) break;
        log.ErrorfWithCtx(
            logCtx, "tools rabbitmq Publisher watchReconnect prepareChannelAndTransport failed: {}",
            st.error());
        // A drop during the preparation brings a reconnect event; a refusal
        // on a live connection is tried again after a growing wait.
        retryPending = true;
        retryWait =
            retryWait.count() == 0 ? kPrepareRetryFirst : std::min(retryWait * 2, kPrepareRetryMax);
      } else {
        retryWait = std::chrono::milliseconds{0};
        log.InfolnWithCtx(logCtx,
                          "tools rabbitmq Publisher watchReconnect reconnected successfully");
        continue;  // look again: the new channel may have died already
      }
    }
    // Wait for the next connection event, for the channel to close, or for
    // the next preparation attempt. Events are always taken: the
    // connection's broadcast waits for us.
    auto [waitCtx, wake] = retryPending ? ctx.WithTimeout(retryWait) : ctx.WithCancel();
    CancelOnExit cancelWait(wake);
    // Only an open channel is watched: a closed one on a connection that is
    // re-dialling waits for the reconnect event (watching it would wake us
    // at once, again and again).
    if (!retryPending) {
      if (auto watched = channel(); watched && !watched->IsClosed()) watched->NotifyClose(wake);
    }
    auto got = EventQueue::WaitAny(waitCtx, {closeQ, reconnectQ});
    if (!got) {
      if (ctx.Done()) break;                                // the publisher is going away
      if (closeQ->Closed() && reconnectQ->Closed()) break;  // the connection ended for good
      retryPending = false;  // the channel closed, or it is time to try again
      continue;
    }
    closeQ.reset();  // the broadcast dropped both registrations
    reconnectQ.reset();
    auto& [which, ev] = *got;
    if (which == 0) {
      if (ev)
        log.ErrorfWithCtx(logCtx, "tools rabbitmq Publisher watchReconnect NotifyClose failed: {}",
                          *ev);
      break;
    }
    if (ev) {
      log.ErrorfWithCtx(logCtx,
                        "tools rabbitmq Publisher watchReconnect NotifyReconnect failed: {}", *ev);
      break;
    }
    retryPending = false;  // a new broker connection: prepare at once
    retryWait = std::chrono::milliseconds{0};
  }
  // Nobody takes further events: let a broadcast pass us by.
  if (closeQ) {
    closeQ->Close();
    reconnectQ->Close();
  }
  connClosed.store(true);
}

}  // namespace tools::rabbitmq
