#include "tools/rabbitmq/rabbitmq_test.hpp"

namespace tools::rabbitmq {
namespace {

// ---- consumer server ------------------------------------------------------------

// Runs ListenAndServe on a thread of its own. On every way out of a test,
// failed assertions included, it shuts the server down and joins the thread,
// so a failing test reports its failure instead of ending the process with a
// thread still running.
class Serving {
 public:
  explicit Serving(std::shared_ptr<Server> server) : server_(std::move(server)) {
    thread_ = std::thread([this] { served_ = server_->ListenAndServe(Context::Background()); });
  }
  ~Serving() {
    if (!thread_.joinable()) return;
    if (!ended_) {
      auto [ctx, cancel] = Context::Background().WithTimeout(20s);
      (void)server_->Shutdown(ctx);
      cancel();
    }
    thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Shuts down (within 20 s) and waits for serving to end.
  Status Shutdown() {
    auto [ctx, cancel] = Context::Background().WithTimeout(20s);
    auto st = server_->Shutdown(ctx);
    cancel();
    ended_ = true;
    thread_.join();
    return st;
  }
  // What ListenAndServe returned; only after Shutdown.
  const Status& Served() const { return served_; }

 private:
  std::shared_ptr<Server> server_;
  Status served_;
  bool ended_ = false;
  std::thread thread_;
};

// The consumer tags of the deliveries a group's "ping" route has seen. After
// a reconnect the server consumes under a tag the broker has not given
// before: a ping delivered under a new tag shows that the new cycle's consumer
// is registered and delivering, which the queue's consumer count cannot show
// while the broker still lists the consumer of the dropped connection.
class Pings {
 public:
  ControllerFunc Handler() {
    return [this](DeliveryContext& c) {
      (void)c.Ack();
      std::lock_guard lock(mu_);
      tags_.insert(c.Delivery.ConsumerTag);
      cv_.notify_all();
    };
  }
  std::set<std::string> Tags() const {
    std::lock_guard lock(mu_);
    return tags_;
  }
  // Publishes pings until one arrives under a tag not in seen.
  bool NewConsumer(Channel& ch, const std::string& exchange, const std::set<std::string>& seen,
                   std::chrono::seconds within = 30s) {
    const auto end = std::chrono::steady_clock::now() + within;
    std::unique_lock lock(mu_);
    auto fresh = [&] {
      for (const auto& t : tags_)
        if (!seen.contains(t)) return true;
      return false;
    };
    while (!fresh() && std::chrono::steady_clock::now() < end) {
      lock.unlock();
      (void)ch.Publish(Context::Background(), {.Exchange = exchange, .Key = "ping"}, Msg("ping"));
      lock.lock();
      cv_.wait_for(lock, 100ms, fresh);
    }
    return fresh();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> tags_;
};

// The consumer-server tests: a server on a re-dialled connection through the
// proxy, serving on a thread of its own, and a channel of the test's own on a
// direct connection, to publish with and to read the state of the queue.
class ConsumerServer : public Broker {
 protected:
  void SetUp() override {
    Broker::SetUp();
    exchange_ = Unique("zt-server");
    queue_ = Unique("zt-server-q");
  }

  // Serves the router's groups until the handle goes (declare it after what
  // the handlers use, so that it goes first). The connection logs to log_, the
  // server to serverLog (log_ when none); afterShutdownCancel is the server's
  // test seam. Empty when the broker could not be reached.
  std::unique_ptr<Serving> Serve(std::shared_ptr<Router> router,
                                 std::shared_ptr<const logging::Logger> serverLog = nullptr,
                                 std::function<void()> afterShutdownCancel = {}) {
    conn_ = Connect(log_);
    direct_ = Direct();
    auto ch = direct_ ? direct_->OpenChannel(Context::Background())
                      : Result<std::shared_ptr<Channel>>(Fail("no direct connection"));
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().Text());
    if (!conn_ || !ch) return nullptr;
    ch_ = *ch;
    server_ = NewServer(conn_, std::move(router),
                        {ServerWithLogger(serverLog ? serverLog : log_),
                         ServerWithTestAfterShutdownCancel(std::move(afterShutdownCancel))});
    return std::make_unique<Serving>(server_);
  }

  // Consumers on the test's queue as the broker counts them; -1 when unknown.
  int Consumers() const {
    auto q = QueueState(*ch_, queue_);
    return q ? static_cast<int>(q->Consumers) : -1;
  }
  // Waits until the server has started its serving cycle n times.
  bool Started(int n, std::chrono::milliseconds within = 30s) const {
    return Eventually(
        [&] {
          return log_->Count(Level::kInfo,
                             "tools rabbitmq Server ListenAndServe started listening") == n;
        },
        within);
  }
  // Declares the exchange on the test's channel too, the way the group does,
  // so that a publish cannot meet a missing exchange (which would close the
  // test's channel) before the server declared it.
  Status DeclareToo(const ExchangeParams& e) const {
    return ch_->ExchangeDeclare(Context::Background(), e);
  }
  Status PublishTo(const std::string& key, const std::string& body) const {
    return ch_->Publish(Context::Background(), {.Exchange = exchange_, .Key = key}, Msg(body));
  }
  // All lines so far, for a failure's message.
  std::string Lines() const {
    std::string all;
    for (const auto& m : log_->Messages()) all += m + "\n";
    return all;
  }

  const std::shared_ptr<RecLogger> log_ = std::make_shared<RecLogger>();
  std::string exchange_, queue_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<BrokerConnection> direct_;
  std::shared_ptr<Channel> ch_;
};

TEST_F(ConsumerServer, ServerRoutesAcksAndRejectsWithRequeue) {
  std::mutex mu;
  std::vector<std::string> seen;  // routing key and whether redelivered
  auto router = NewRouter();
  router
      ->Group(Ex(exchange_, "topic", true), Qu(queue_, false, kExpires), Qos(10),
              Consumer("orders-consumer", false))
      .Route("orders.ok", {[&](DeliveryContext& c) {
               std::lock_guard lock(mu);
               seen.push_back("ok");
               EXPECT_TRUE(c.Ack());
               EXPECT_TRUE(c.Ack());
             }})
      .Route("orders.retry", {[&](DeliveryContext& c) {
                                {
                                  std::lock_guard lock(mu);
                                  seen.push_back(c.Delivery.Redelivered ? "retry-again" : "retry");
                                }
                                if (!c.Delivery.Redelivered) {
                                  EXPECT_TRUE(c.Nack(true, Error("not yet")));
                                } else {
                                  EXPECT_TRUE(c.Ack());
                                }
                              },
                              [&](DeliveryContext&) {
                                std::lock_guard lock(mu);
                                seen.push_back("after-retry");
                              }})
      .Route("orders.drop", {[&](DeliveryContext& c) {
               std::lock_guard lock(mu);
               seen.push_back("drop");
               EXPECT_TRUE(c.Nack(false, Error("bad order")));
             }})
      .Route("orders.unrouted", {});  // bound, but no handler takes it
  auto serving = Serve(router);
  ASSERT_TRUE(serving);
  ASSERT_TRUE(Started(1));
  // The group declared and bound the queue; wait until the consumer is on it.
  ASSERT_TRUE(Eventually([&] { return Consumers() == 1; }, 30s));
  for (const char* key : {"orders.ok", "orders.retry", "orders.drop", "orders.unrouted"}) {
    ASSERT_TRUE(PublishTo(key, key));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 5;
  }));
  {
    std::lock_guard lock(mu);
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted,
              (std::vector<std::string>{"after-retry", "drop", "ok", "retry", "retry-again"}));
  }
  EXPECT_EQ(
      log_->Count(
          Level::kError,
          "tools rabbitmq DeliveryContext Nack failed: consumer [orders.retry] error: not yet"),
      1);
  EXPECT_EQ(log_->Count(Level::kTrace, "tools: AMQP Consumer orders.ok acknowledged"), 1);
  EXPECT_GE(
      log_->Count(Level::kTrace,
                  "tools rabbitmq Server worker: received message with routingKey orders.unrouted"),
      1);

  auto st = serving->Shutdown();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(serving->Served()) << serving->Served().error().Text();
  EXPECT_FALSE(conn_->IsAlive());

  // The unrouted message was neither acknowledged nor rejected: back in the
  // queue once the consumer went away; the dropped one is gone.
  ASSERT_TRUE(Eventually([&] {
    auto q = QueueState(*ch_, queue_);
    return q && q->Messages == 1;
  }));
}

TEST_F(ConsumerServer, ServerRebindsAfterReconnect) {
  std::atomic<int> got{0}, gotAfter{0};
  auto router = NewRouter();
  router->Group(Ex(exchange_, "topic"), Qu("", true), Qos(1), Consumer("", true))
      .Route("#", {[&](DeliveryContext& c) {
               // Messages of the first cycle may still be in the old worker's
               // hands after the reconnect; only "2" shows the new consumer.
               ++(c.Delivery.Message.Body == "2" ? gotAfter : got);
             }});
  auto serving = Serve(router);
  ASSERT_TRUE(serving);
  ASSERT_TRUE(Started(1));
  // The server logs its cycle's start before it declares.
  ASSERT_TRUE(DeclareToo(Ex(exchange_, "topic")));
  ASSERT_TRUE(Eventually([&] {
    (void)PublishTo("a", "1");
    return got.load() >= 1;
  }));
  proxy_->Drop();
  ASSERT_TRUE(Started(2, 15s));
  ASSERT_TRUE(Eventually(
      [&] {
        (void)PublishTo("b", "2");
        return gotAfter.load() >= 1;
      },
      30s));
  auto st = serving->Shutdown();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(serving->Served()) << serving->Served().error().Text();
}

// After a reconnect, Shutdown waits for the handler of the current cycle,
// which can still acknowledge its message.
TEST_F(ConsumerServer, ServerShutdownAfterReconnectWaitsForRunningHandler) {
  std::atomic<bool> entered{false}, finished{false}, acked{false};
  std::atomic<bool> shutdownReturned{false}, returnedWhileRunning{false};
  // Opened by Shutdown once it has cancelled the consumers and is about to
  // wait for the workers, so the handler is sure to run during that wait.
  std::promise<void> waiting;
  auto waitingF = waiting.get_future().share();
  Pings pings;
  auto router = NewRouter();
  router
      ->Group(Ex(exchange_, "topic", true), Qu(queue_, false, kExpires), Qos(1),
              Consumer("", false))
      .Route("ping", {pings.Handler()})
      .Route("slow", {[&](DeliveryContext& c) {
               if (entered.exchange(true)) {
                 (void)c.Ack();  // a repeat of the publish loop below
                 return;
               }
               (void)waitingF.wait_for(30s);  // a bound for a test that went wrong only
               // A Shutdown that did not wait for this handler returns
               // meanwhile; one that waits cannot.
               for (int i = 0; i < 100 && !shutdownReturned; ++i) std::this_thread::sleep_for(10ms);
               returnedWhileRunning = shutdownReturned.load();
               acked = c.Ack();
               finished = true;
             }});
  bool opened = false;
  auto serving = Serve(router, nullptr, [&] {
    if (!std::exchange(opened, true)) waiting.set_value();
  });
  ASSERT_TRUE(serving);
  ASSERT_TRUE(DeclareToo(Ex(exchange_, "topic", true)));
  ASSERT_TRUE(pings.NewConsumer(*ch_, exchange_, {})) << Lines();
  for (int i = 0; i < 2; ++i) {  // after more than one reconnect
    const auto before = pings.Tags();
    proxy_->Drop();
    ASSERT_TRUE(pings.NewConsumer(*ch_, exchange_, before)) << Lines();
  }
  ASSERT_TRUE(Eventually(
      [&] {
        (void)PublishTo("slow", "x");
        return entered.load();
      },
      30s));
  auto st = serving->Shutdown();
  shutdownReturned = true;
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(finished.load()) << "Shutdown returned while the handler still ran";
  EXPECT_FALSE(returnedWhileRunning.load()) << "Shutdown returned while the handler still ran";
  EXPECT_TRUE(serving->Served()) << serving->Served().error().Text();
  EXPECT_TRUE(acked.load());
}

// A handler that throws costs its own delivery only: the worker logs it and
// goes on with the next one.
TEST_F(ConsumerServer, ServerWorkerOutlivesAThrowingHandler) {
  std::atomic<int> handled{0};
  auto router = NewRouter();
  router
      ->Group(Ex(exchange_, "topic", true), Qu(queue_, false, kExpires), Qos(1), Consumer("", true))
      .Route("bad", {[](DeliveryContext&) { throw std::runtime_error("no such order"); }})
      .Route("good", {[&](DeliveryContext&) { ++handled; }});
  auto serving = Serve(router);
  ASSERT_TRUE(serving);
  ASSERT_TRUE(Eventually([&] { return Consumers() == 1; }, 30s));
  ASSERT_TRUE(PublishTo("bad", "1"));
  ASSERT_TRUE(PublishTo("good", "2"));
  EXPECT_TRUE(Eventually([&] { return handled.load() == 1; }, 30s));
  EXPECT_EQ(log_->Count(Level::kError,
                        "tools rabbitmq Server worker: handler for routingKey bad failed: no such "
                        "order"),
            1);
  auto st = serving->Shutdown();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(serving->Served()) << serving->Served().error().Text();
}

// A Shutdown that comes while the server re-binds after a reconnect (the old
// cycle's consumers gone with their connection, the new ones not made yet)
// ends the cycle being made: Shutdown returns inside its bound, serving ends
// with success and nothing consumes any more.
TEST_F(ConsumerServer, ServerShutdownWhileRebindingEndsTheCycle) {
  // Holds the serving loop at the start of its second cycle, after the
  // reconnect emptied the list of consumers and before it binds again.
  class GatedLogger final : public logging::Logger {
   public:
    GatedLogger(std::shared_ptr<RecLogger> log, std::shared_future<void> gate)
        : log_(std::move(log)), gate_(std::move(gate)) {}
    void Log(const Context& ctx, Level level, std::string message) const override {
      const bool cycle = message == "tools rabbitmq Server ListenAndServe started listening";
      log_->Log(ctx, level, std::move(message));
      if (cycle && ++cycles_ == 2) {
        held.set_value();
        (void)gate_.wait_for(30s);  // a bound for a test that went wrong only
      }
    }
    bool Enabled(Level) const override { return true; }
    mutable std::promise<void> held;

   private:
    std::shared_ptr<RecLogger> log_;
    std::shared_future<void> gate_;
    mutable std::atomic<int> cycles_{0};
  };
  std::promise<void> gate;
  auto gated = std::make_shared<GatedLogger>(log_, gate.get_future().share());
  auto held = gated->held.get_future();

  Pings pings;
  auto router = NewRouter();
  router
      ->Group(Ex(exchange_, "topic", true), Qu(queue_, false, kExpires), Qos(1),
              Consumer("", false))
      .Route("#", {pings.Handler()});
  // The loop goes on only once Shutdown has taken the consumers it knows of.
  bool opened = false;
  auto serving = Serve(router, gated, [&] {
    if (!std::exchange(opened, true)) gate.set_value();
  });
  ASSERT_TRUE(serving);
  // The first cycle is made once its consumer delivers. The broker counts the
  // consumer before the server has its answer to the consume: a drop in
  // between fails that consume, which ends serving with its error.
  ASSERT_TRUE(DeclareToo(Ex(exchange_, "topic", true)));
  ASSERT_TRUE(pings.NewConsumer(*ch_, exchange_, {})) << Lines();

  proxy_->Drop();
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready) << "the server did not re-bind\n"
                                                           << Lines();
  auto st = serving->Shutdown();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(serving->Served()) << serving->Served().error().Text();
  EXPECT_FALSE(conn_->IsAlive());
  EXPECT_TRUE(Eventually([&] { return Consumers() == 0; }, 30s)) << "a consumer was left";
}

}  // namespace
}  // namespace tools::rabbitmq
