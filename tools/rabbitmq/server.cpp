#include "tools/rabbitmq/server.hpp"

#include <exception>

namespace tools::rabbitmq {

Server::Server(Key, std::shared_ptr<Connection> conn, std::shared_ptr<Router> r,
               ServerSettings settings)
    : Conn(std::move(conn)), router(std::move(r)), settings_(std::move(settings)) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  life_ = ctx;
  stop_ = cancel;
}

std::shared_ptr<Server> NewServer(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
                                  std::vector<ServerOption> options) {
  ServerSettings settings;
  settings.logger = DefaultLogger();
  for (auto& opt : options) opt(settings);
  return std::make_shared<Server>(Server::Key{}, std::move(conn), std::move(router),
                                  std::move(settings));
}

ServerOption ServerWithLogger(std::shared_ptr<const Logger> logger) {
  return [logger = std::move(logger)](ServerSettings& s) { s.logger = logger; };
}

ServerOption ServerWithTestAfterShutdownCancel(std::function<void()> f) {
  return [f = std::move(f)](ServerSettings& s) { s.testAfterShutdownCancel = f; };
}

Server::~Server() {
  stop_();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

Result<std::shared_ptr<Channel>> Server::newChannel(const Context& ctx) {
  auto ch = Conn->OpenChannel(ctx);
  if (!ch) return Fail(ch.error(), "tools rabbitmq Server newChannel Channel failed");
  return ch;
}

Status Server::bindGroup(const Context& ctx, RouterGroup& group) {
  for (int i = 0; i < group.workers; ++i) {
    auto ch = newChannel(ctx);
    if (!ch) return Fail(ch.error(), "tools rabbitmq Server bindGroup newChannel failed");
    {
      std::lock_guard lock(mu_);
      routerGroupChannels[&group].push_back(*ch);
    }
    Channel& c = **ch;
    const ExchangeParams& e = group.exchangeParams;
    if (auto st = c.ExchangeDeclare(ctx, e); !st) {
      return Fail(st.error(), "tools rabbitmq Server bindGroup ExchangeDeclare failed");
    }
    const QueueParams& q = group.queueParams;
    auto queue = c.QueueDeclare(ctx, q);
    if (!queue) return Fail(queue.error(), "tools rabbitmq Server bindGroup QueueDeclare failed");
    const QosParams qos{.PrefetchCount = group.qos.PrefetchCount,
                        .PrefetchSize = group.qos.PrefetchSize};
    if (auto st = c.Qos(ctx, qos); !st) {
      return Fail(st.error(), "tools rabbitmq Server bindGroup Qos failed");
    }
    for (const auto& key : group.bindings) {
      if (auto st = c.QueueBind(ctx, {.Queue = queue->Name, .Key = key, .Exchange = e.Name}); !st) {
        return Fail(st.error(), "tools rabbitmq Server bindGroup QueueBind failed");
      }
    }
  }
  return {};
}

void Server::removeActiveChannelsAfterReconnect() {
  std::lock_guard lock(mu_);
  for (auto& [group, channels] : routerGroupChannels) channels.clear();
  consumers_.clear();
}

void Server::worker(const Context& ctx, RouterGroup& group, std::shared_ptr<Channel> ch,
                    std::shared_ptr<DeliveryStream> deliveries, std::shared_ptr<WaitGroup> wg) {
  // The stream ends when the consumer is cancelled or the channel dies; the
  // server's own life bounds the wait too.
  while (auto d = deliveries->Receive(life_)) {
    settings_.logger->TracefWithCtx(
        ctx, "tools rabbitmq Server worker: received message with routingKey {}", d->RoutingKey);
    HandlersChain chain = group.engine->Route(d->RoutingKey);
    if (chain.empty()) continue;  // neither acknowledged nor rejected
    DeliveryContext dc =
        NewDeliveryContext(ctx, std::move(*d), ch, std::move(chain), settings_.logger);
    // A handler's exception must not leave the worker's thread (it would end
    // the process); it costs this delivery alone, which is left as the
    // handler left it.
    try {
      dc.Next();
    } catch (const std::exception& e) {
      settings_.logger->ErrorfWithCtx(
          ctx, "tools rabbitmq Server worker: handler for routingKey {} failed: {}",
          dc.Delivery.RoutingKey, e.what());
    } catch (...) {
      settings_.logger->ErrorfWithCtx(
          ctx,
          "tools rabbitmq Server worker: handler for routingKey {} failed: "
          "unknown exception",
          dc.Delivery.RoutingKey);
    }
  }
  std::lock_guard lock(wg->mu);
  if (--wg->count == 0) wg->cv.notify_all();
}

bool Server::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

Status Server::startCycle(const Context& ctx, const std::shared_ptr<WaitGroup>& workersWG) {
  for (auto& group : router->queuesGroups) {
    if (stopping()) return {};
    if (auto st = bindGroup(life_, *group); !st) {
      return Fail(st.error(), "tools rabbitmq Server ListenAndServe bindGroup failed");
    }
  }
  std::map<RouterGroup*, std::vector<std::shared_ptr<Channel>>> table;
  {
    std::lock_guard lock(mu_);
    table = routerGroupChannels;
  }
  for (auto& [group, channels] : table) {
    const ConsumerParams& cp = group->queueConsumerParams;
    for (auto& ch : channels) {
      if (stopping()) return {};
      auto stream = ch->Consume(life_, {.Queue = group->queueParams.Name,
                                        .Consumer = cp.ConsumerName,
                                        .AutoAck = cp.AutoAck,
                                        .Args = cp.ConsumerArgs});
      if (!stream) {
        return Fail(stream.error(), "tools rabbitmq Server ListenAndServe Consume failed");
      }
      {
        std::lock_guard lock(workersWG->mu);
        ++workersWG->count;
      }
      const std::string tag = (*stream)->ConsumerTag();
      bool late;
      {
        std::lock_guard lock(mu_);
        // Shutdown cancels the consumers listed here; one that started after
        // Shutdown took the list is cancelled at once, by this loop. Its
        // worker still handles what the broker sent before the cancel.
        late = stopping_;
        if (!late) consumers_.emplace_back(ch, tag);
        tasks_.emplace_back([this, ctx, g = group, ch, s = *stream, wg = workersWG] {
          worker(ctx, *g, ch, s, wg);
        });
      }
      if (late) {
        (void)ch->Cancel(life_, tag);
        return {};
      }
    }
  }
  return {};
}

Status Server::ListenAndServe(const Context& ctx) {
  // Registered before the cycle binds, so a reconnect during binding is not
  // missed; a registration not consumed carries over to the next cycle.
  std::shared_ptr<EventQueue> closeQ, reconnectQ;
  auto release = [&] {
    if (closeQ) {
      closeQ->Close();
      reconnectQ->Close();
    }
  };
  for (;;) {
    if (!closeQ) {
      auto hub = std::make_shared<EventHub>();
      closeQ = Conn->NotifyClose(std::make_shared<EventQueue>(hub));
      reconnectQ = Conn->NotifyReconnect(std::make_shared<EventQueue>(hub));
    }
    settings_.logger->InfolnWithCtx(ctx, "tools rabbitmq Server ListenAndServe started listening");
    // This cycle's workers; a reconnect ends the cycle (and its waiter).
    auto workersWG = std::make_shared<WaitGroup>();
    std::tie(workersWG->cycle, workersWG->end) = life_.WithCancel();
    // Once Shutdown has begun, the cycle binds and consumes no further: its
    // waiter then reports the workers it has (maybe none) to Shutdown, which
    // closes the connection, and the close ends serving. A failure that
    // Shutdown's close caused is no failure of serving.
    if (auto st = startCycle(ctx, workersWG); !st && !stopping()) {
      release();
      return st;
    }
    {
      // The waiter: tells Shutdown once every worker has ended.
      std::lock_guard lock(mu_);
      tasks_.emplace_back([this, wg = workersWG] {
        std::unique_lock lock(wg->mu);
        if (!wg->cycle.Wait(wg->cv, lock, [&] { return wg->count == 0; })) return;
        lock.unlock();
        waitCh.Send(wg->cycle, std::monostate{});
      });
    }
    auto got = EventQueue::WaitAny(life_, {closeQ, reconnectQ});
    if (!got) {
      release();
      return {};  // the server is going away, or the connection ended for good
    }
    closeQ.reset();  // the broadcast dropped both registrations
    reconnectQ.reset();
    auto& [which, ev] = *got;
    if (which == 0) {
      if (!ev) return {};
      return Fail(ev->Wrap("tools rabbitmq Server ListenAndServe NotifyClose failed"));
    }
    if (ev) return Fail(ev->Wrap("tools rabbitmq Server ListenAndServe NotifyReconnect failed"));
    // The channels died with the old broker connection; their workers end
    // when their delivery streams do. Shutdown waits for the next cycle's
    // workers, not for these.
    workersWG->end();
    removeActiveChannelsAfterReconnect();
  }
}

Status Server::Shutdown(const Context& ctx) {
  // Cancelling ends the workers' delivery streams once each has finished the
  // delivery in hand. From here on the serving loop starts no consumer that
  // this list misses: a cycle still being made after a reconnect stops before
  // it consumes, or cancels its late consumer itself.
  std::vector<std::pair<std::shared_ptr<Channel>, std::string>> consumers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    consumers = consumers_;
  }
  for (auto& [ch, tag] : consumers) (void)ch->Cancel(ctx, tag);
  if (settings_.testAfterShutdownCancel) settings_.testAfterShutdownCancel();
  auto done = waitCh.Receive(ctx);
  Conn->Close(ctx);
  if (!done) return Fail("tools rabbitmq Server Shutdown interrupted");
  return {};
}

}  // namespace tools::rabbitmq
