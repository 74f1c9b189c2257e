#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/core/trace.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/rabbitmq/publisher.hpp"
#include "tools/rabbitmq/router.hpp"
#include "tools/rabbitmq/server.hpp"
#include "tools/rabbitmq/testing/amqp_testing.hpp"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using logging::Level;

class RecLogger final : public logging::Logger {
 public:
  void Log(const Context&, Level level, std::string message) const override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::move(message));
  }
  bool Enabled(Level) const override { return true; }

  std::vector<std::pair<Level, std::string>> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(Level level, const std::string& prefix) const {
    int n = 0;
    for (const auto& [l, m] : Lines()) n += (l == level && m.rfind(prefix, 0) == 0) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::pair<Level, std::string>> lines_;
};

// Only a fault takes the bound: the broker is shared by every test running at
// the time, and a busy machine delays each round trip.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = 30s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

Publishing Msg(std::string body) {
  Publishing p;
  p.Body = std::move(body);
  return p;
}
LoggerConfig LogTo(std::shared_ptr<const logging::Logger> log) {
  LoggerConfig c;
  c.Logger = std::move(log);
  return c;
}
ExchangeParams Ex(std::string name, std::string kind, bool autoDelete = false) {
  ExchangeParams e;
  e.Name = std::move(name);
  e.Kind = std::move(kind);
  e.AutoDelete = autoDelete;
  return e;
}
QueueParams Qu(std::string name, bool exclusive, Table args = {}) {
  QueueParams q;
  q.Name = std::move(name);
  q.Exclusive = exclusive;
  q.Args = std::move(args);
  return q;
}
QualityOfService Qos(int count) {
  QualityOfService q;
  q.PrefetchCount = count;
  return q;
}
ConsumerParams Consumer(std::string name, bool autoAck) {
  ConsumerParams c;
  c.ConsumerName = std::move(name);
  c.AutoAck = autoAck;
  return c;
}

std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + "-" + std::to_string(rng() % 1000000000);
}

// ---- topic routing (no broker) -------------------------------------------

struct RouteCase {
  std::vector<std::string> bindings;
  std::string routingKey;
  std::vector<std::string> want;  // names of the chains, in collection order
};

TEST(TopicRouterEngine, MatchesWordsAndWildcardsInOrder) {
  const std::vector<RouteCase> cases = {
      {{"a.b.c"}, "a.b.c", {"a.b.c"}},
      {{"a.b.c"}, "a.b", {}},
      {{"a.*.c"}, "a.x.c", {"a.*.c"}},
      {{"a.*.c"}, "a.c", {}},
      {{"a.#"}, "a", {"a.#"}},  // trailing "#" takes zero words
      {{"a.#"}, "a.b.c.d", {"a.#"}},
      {{"#"}, "anything.at.all", {"#"}},
      {{"#.c"}, "c", {"#.c"}},
      {{"a.#.c"}, "a.c", {"a.#.c"}},
      {{"a.#.c"}, "a.x.y.c", {"a.#.c"}},
      {{"a.b", "a.#", "a.*"}, "a.b", {"a.#", "a.*", "a.b"}},  // "#" before "*" before the word
      {{"a", "a.#"}, "a", {"a.#", "a"}},       // the "#" below a node comes before its own chain
      {{"a.#.#"}, "a.b", {"a.#.#", "a.#.#"}},  // two adjacent "#" match two ways
      {{"a..b"}, "a..b", {"a..b"}},
      {{""}, "", {""}},
      {{"a.b"}, "a.b.c", {}},
  };
  for (const auto& tc : cases) {
    topicRouterEngine engine;
    std::vector<std::string> seen;
    for (const auto& b : tc.bindings) {
      engine.AddBinding(b, {[&seen, b](DeliveryContext&) { seen.push_back(b); }});
    }
    DeliveryContext dc;
    for (auto& h : engine.Route(tc.routingKey)) h(dc);
    EXPECT_EQ(seen, tc.want) << "routing key \"" << tc.routingKey << "\"";
  }
}

TEST(TopicRouterEngine, LaterBindingUnderSameKeyReplacesChain) {
  topicRouterEngine engine;
  int first = 0, second = 0;
  engine.AddBinding("k", {[&](DeliveryContext&) { ++first; }});
  engine.AddBinding("k", {[&](DeliveryContext&) { ++second; }});
  DeliveryContext dc;
  for (auto& h : engine.Route("k")) h(dc);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(Router, GroupKeepsBindingsInOrderWithDuplicates) {
  auto router = NewRouter();
  auto& g = router->Group(Ex("x", "topic"), Qu("q", false), Qos(5), Consumer("c", false),
                          {GroupWithWorkers(3)});
  g.Route("a.b", {}).Route("c.#", {}).Route("a.b", {});
  EXPECT_EQ(g.workers, 3);
  EXPECT_EQ(g.bindings, (std::vector<std::string>{"a.b", "c.#", "a.b"}));
  ASSERT_EQ(router->queuesGroups.size(), 1u);
}

// ---- DeliveryContext (no broker) -------------------------------------------

TEST(DeliveryContext, NextStopsAfterNackAndNestedNextRunsRestOnce) {
  auto log = std::make_shared<RecLogger>();
  std::vector<int> ran;
  Delivery d;
  d.RoutingKey = "k";
  HandlersChain chain = {
      [&](DeliveryContext& c) {
        ran.push_back(1);
        c.Next();  // runs 2 and 3 before 1 goes on
        ran.push_back(10);
      },
      [&](DeliveryContext&) { ran.push_back(2); },
      [&](DeliveryContext&) { ran.push_back(3); },
  };
  auto dc = NewDeliveryContext(Context::Background(), d, nullptr, chain, log);
  dc.Next();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 10}));

  // A handler that rejects stops the chain; with a delivery that came from no
  // channel the rejection itself fails, so only a set Nacked flag stops it.
  ran.clear();
  HandlersChain stop = {[&](DeliveryContext& c) {
                          ran.push_back(1);
                          c.Nacked = true;
                        },
                        [&](DeliveryContext&) { ran.push_back(2); }};
  auto dc2 = NewDeliveryContext(Context::Background(), d, nullptr, stop, log);
  dc2.Next();
  EXPECT_EQ(ran, (std::vector<int>{1}));
}

TEST(DeliveryContext, AckAndNackGuardsAndUninitialisedDelivery) {
  auto log = std::make_shared<RecLogger>();
  Delivery d;
  d.RoutingKey = "orders.new";
  {
    auto dc = NewDeliveryContext(Context::Background(), d, nullptr, {}, log);
    EXPECT_FALSE(dc.Ack());
    EXPECT_FALSE(dc.Acked);
    EXPECT_EQ(
        log->Count(Level::kWarning,
                   "tools rabbitmq DeliveryContext Ack failed: amqp: delivery not initialized"),
        1);
    EXPECT_FALSE(dc.Nack(true, Error("boom")));
    EXPECT_FALSE(dc.Nacked);
    EXPECT_EQ(
        log->Count(Level::kError,
                   "tools rabbitmq DeliveryContext Nack failed: consumer [orders.new] error: boom"),
        1);
  }
  {
    auto dc = NewDeliveryContext(Context::Background(), d, nullptr, {}, log);
    dc.Nacked = true;
    EXPECT_FALSE(dc.Ack());
    EXPECT_EQ(log->Count(Level::kWarning,
                         "tools rabbitmq DeliveryContext Ack: message with key orders.new nacked"),
              1);
    EXPECT_FALSE(dc.Nack(false, Error("again")));
    EXPECT_EQ(
        log->Count(
            Level::kWarning,
            "tools rabbitmq DeliveryContext Nack: message with key orders.new already nacked"),
        1);
  }
  {
    auto dc = NewDeliveryContext(Context::Background(), d, nullptr, {}, log);
    dc.Acked = true;
    EXPECT_TRUE(dc.Ack());  // no second acknowledgement
    EXPECT_FALSE(dc.Nack(true, Error("late")));
    EXPECT_EQ(log->Count(Level::kWarning,
                         "tools rabbitmq DeliveryContext Nack: message with key orders.new acked"),
              1);
  }
}

struct Order {
  std::string id;
  int qty = 0;
};
inline auto JsonFields(std::type_identity<Order>) {
  return std::tuple{json::Field("id", &Order::id), json::Field("qty", &Order::qty)};
}

TEST(DeliveryContext, BindJSON) {
  DeliveryContext dc;
  dc.Delivery.Message.Body = R"({"id":"o1","qty":3})";
  Order o;
  ASSERT_TRUE(dc.BindJSON(o));
  EXPECT_EQ(o.id, "o1");
  EXPECT_EQ(o.qty, 3);
  dc.Delivery.Message.Body = "{not json";
  auto st = dc.BindJSON(o);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text().rfind("tools rabbitmq DeliveryContext BindJSON Unmarshal failed: ", 0), 0u);
}

// ---- listener queues -------------------------------------------------------

TEST(EventQueue, SendWaitsForTheListenerAndSkipsClosedOnes) {
  auto q = std::make_shared<EventQueue>();
  std::atomic<bool> delivered{false};
  std::thread t([&] { delivered = q->Send(Context::Background(), Error("x")); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(delivered.load());
  auto ev = q->Receive(Context::Background());
  t.join();
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->Text(), "x");
  EXPECT_TRUE(delivered.load());

  q->Close();
  EXPECT_FALSE(q->Send(Context::Background(), std::nullopt));

  auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
  auto open = std::make_shared<EventQueue>();
  EXPECT_FALSE(open->Send(ctx, std::nullopt));  // nobody takes it
  cancel();
}

// ---- with the broker -----------------------------------------------------------

class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testing::BrokerFromEnv();
    ASSERT_TRUE(env.has_value()) << testing::kMissingBroker;
    env_ = *env;
    proxy_ = std::make_unique<testing::TcpProxy>(env_.host, env_.port);
    ASSERT_GT(proxy_->Port(), 0);
  }

  DialConfig Cfg() const { return DialConfig{}; }

  // A connection through the proxy (so tests can cut it), re-dialled the same
  // way. after_dial, when given, runs after each successful re-dial with its
  // number (1 for the first).
  std::shared_ptr<Connection> Connect(std::shared_ptr<const logging::Logger> log,
                                      std::function<void(int)> after_dial = {},
                                      DialConfig cfg = DialConfig{}) {
    std::string url = env_.URLVia("127.0.0.1", proxy_->Port());
    auto first = DialWithConfig(url, cfg);
    EXPECT_TRUE(first) << (first ? "" : first.error().Text());
    if (!first) return nullptr;
    auto dials = std::make_shared<std::atomic<int>>(0);
    ConnectionFactory factory = [url, cfg, after_dial, dials] {
      DialConfig c = cfg;
      c.DialTimeout = 2s;
      auto conn = DialWithConfig(url, c);
      if (conn && after_dial) after_dial(++*dials);
      return conn;
    };
    return NewConnection(*first, factory, {ConnectionWithLogger(LogTo(log))});
  }

  // A direct connection for the test's own reading.
  std::shared_ptr<BrokerConnection> Direct() {
    auto c = DialWithConfig(env_.URL(), Cfg());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }

  struct Reader {
    std::shared_ptr<BrokerConnection> conn;
    std::shared_ptr<Channel> ch;
    std::shared_ptr<DeliveryStream> stream;
    std::optional<Delivery> Next(std::chrono::milliseconds within = 5s) {
      auto [ctx, cancel] = Context::Background().WithTimeout(within);
      auto d = stream->Receive(ctx);
      cancel();
      return d;
    }
  };

  // A private queue bound to exchange with key, consumed with auto-ack.
  Reader Read(const std::string& exchange, const std::string& kind, const std::string& key,
              bool autoDelete = false) {
    Reader r;
    r.conn = Direct();
    auto ctx = Context::Background();
    auto ch = r.conn->OpenChannel(ctx);
    EXPECT_TRUE(ch);
    r.ch = *ch;
    EXPECT_TRUE(
        r.ch->ExchangeDeclare(ctx, {.Name = exchange, .Kind = kind, .AutoDelete = autoDelete}));
    auto q = r.ch->QueueDeclare(ctx, {.AutoDelete = true, .Exclusive = true});
    EXPECT_TRUE(q);
    EXPECT_TRUE(r.ch->QueueBind(ctx, {.Queue = q->Name, .Key = key, .Exchange = exchange}));
    auto s = r.ch->Consume(ctx, {.Queue = q->Name, .AutoAck = true});
    EXPECT_TRUE(s);
    r.stream = *s;
    return r;
  }

  // Publishes n numbered messages and expects each on the reader exactly
  // once (no loss, no duplicate) once no more arrive.
  void ExpectEachOnce(Publisher& pub, Reader& reader, const std::string& tag, int n = 20) {
    for (int i = 0; i < n; ++i) {
      auto [ctx, cancel] = Context::Background().WithTimeout(5s);
      ASSERT_TRUE(pub.Publish(ctx, "k", false, false, Msg(tag + "-" + std::to_string(i))));
      cancel();
    }
    std::map<std::string, int> seen;
    while (auto d = reader.Next(1s)) ++seen[d->Message.Body];
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[tag + "-" + std::to_string(i)], 1) << tag << i;
  }

  // The server tests' queues outlive their consumer (so a test can count what
  // is left) and expire a minute after their last use.
  const Table kExpires{{"x-expires", std::int64_t{60000}}};
  // The state of such a queue, read on the test's own channel.
  std::optional<Queue> QueueState(Channel& ch, const std::string& queue) const {
    auto q = ch.QueueDeclare(Context::Background(), {.Name = queue, .Args = kExpires});
    if (!q) return std::nullopt;
    return *q;
  }

  testing::BrokerEnv env_;
  std::unique_ptr<testing::TcpProxy> proxy_;
};

TEST_F(Broker, IdleConnectionKeepsItsHeartbeat) {
  // The broker drops a client that misses two heartbeats; the I/O thread
  // answers them while nobody uses the connection.
  DialConfig cfg;
  cfg.Heartbeat = 1s;
  auto conn = DialWithConfig(env_.URL(), cfg);
  ASSERT_TRUE(conn) << conn.error().Text();
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE((*conn)->IsClosed());
  auto ch = (*conn)->OpenChannel(Context::Background());
  ASSERT_TRUE(ch) << ch.error().Text();
  EXPECT_TRUE((*ch)->ExchangeDeclare(Context::Background(),
                                     {.Name = "amq.topic", .Kind = "topic", .Durable = true}));
  EXPECT_FALSE((*conn)->LocalAddr().empty());
}

TEST_F(Broker, DialFailuresDoNotShowThePassword) {
  struct Case {
    std::string url;
    std::string want;  // start of the error text
  };
  testing::BrokerEnv wrong = env_;
  wrong.password = "not-the-password";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/", "amqp: dial: unsupported scheme \"http\""},
      {"amqp://user:secret-pw@127.0.0.1:1/", "amqp: dial 127.0.0.1:1: "},
      {wrong.URL(), "amqp: dial " + env_.host + ":" + std::to_string(env_.port) +
                        ": amqp: server exception (403)"},
  };
  for (const auto& tc : cases) {
    DialConfig cfg;
    cfg.DialTimeout = 2s;
    auto c = DialWithConfig(tc.url, cfg);
    ASSERT_FALSE(c) << tc.url;
    EXPECT_EQ(c.error().Text().rfind(tc.want, 0), 0u) << c.error().Text();
    EXPECT_EQ(c.error().Text().find("secret-pw"), std::string::npos);
    EXPECT_EQ(c.error().Text().find("not-the-password"), std::string::npos);
  }
}

TEST_F(Broker, PublishToTopicExchangeAndReadBack) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("zt-events");
  auto reader = Read(exchange, "topic", "orders.*");

  auto pub = NewPublisher(conn, Ex(exchange, "topic"),
                          {PublisherWithLogger(LogTo(log)), PublisherWithTraceInjection(true)});
  ASSERT_TRUE(pub) << pub.error().Text();

  SpanContext span;
  for (int i = 0; i < 16; ++i) span.trace_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (int i = 0; i < 8; ++i) span.span_id[i] = static_cast<std::uint8_t>(0x10 + i);
  span.flags = 1;
  Context ctx = ContextWithSpan(Context::Background(), span);

  Publishing msg;
  msg.Headers = Table{{"tenant", std::string("acme")}, {"attempt", std::int64_t{2}}};
  msg.ContentType = "application/json";
  msg.Body = R"({"id":"o1"})";
  ASSERT_TRUE((*pub)->Publish(ctx, "orders.created", false, false, msg));
  ASSERT_TRUE((*pub)->Publish(ctx, "invoices.created", false, false, msg));  // not bound: dropped

  auto d = reader.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RoutingKey, "orders.created");
  EXPECT_EQ(d->Exchange, exchange);
  EXPECT_EQ(d->Message.Body, R"({"id":"o1"})");
  EXPECT_EQ(d->Message.ContentType, "application/json");
  ASSERT_TRUE(d->Message.Headers);
  const Table& h = *d->Message.Headers;
  EXPECT_EQ(std::get<std::string>(h.at("tenant")), "acme");
  EXPECT_EQ(std::get<std::int64_t>(h.at("attempt")), 2);
  EXPECT_EQ(std::get<std::string>(h.at("traceparent")),
            "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-1011121314151617-01");
  EXPECT_FALSE(reader.Next(300ms));

  // The publish line: exchange and key in braces, through the publisher's logger.
  EXPECT_EQ(log->Count(Level::kInfo, "{" + exchange + " orders.created}"), 1);
  EXPECT_EQ((*pub)->ConsecutiveErrors(), 0u);
}

// Every property of a message reaches the consumer as it was set, and a
// message with none set arrives with none.
TEST_F(Broker, EveryMessagePropertyArrivesAsSent) {
  const std::string exchange = Unique("zt-props");
  auto reader = Read(exchange, "topic", "#", true);
  Publishing full;
  full.Headers = Table{{"tenant", std::string("acme")}, {"raw", Bytes{"\x01\x02"}}};
  full.ContentType = "text/plain";
  full.ContentEncoding = "gzip";
  full.DeliveryMode = 2;
  full.Priority = 7;
  full.CorrelationId = "corr-1";
  full.ReplyTo = "reply-queue";
  full.Expiration = "60000";
  full.MessageId = "message-1";
  full.Timestamp = 1704164645;
  full.Type = "order.created";
  full.UserId = env_.user;  // the broker refuses another user's name
  full.AppId = "zt-test";
  full.Body = "full";
  Publishing bare;
  bare.Body = "bare";
  auto fields = [](const Publishing& p) {
    return std::tie(p.Headers, p.ContentType, p.ContentEncoding, p.DeliveryMode, p.Priority,
                    p.CorrelationId, p.ReplyTo, p.Expiration, p.MessageId, p.Timestamp, p.Type,
                    p.UserId, p.AppId, p.Body);
  };
  for (const Publishing* sent : {&full, &bare}) {
    ASSERT_TRUE(
        reader.ch->Publish(Context::Background(), {.Exchange = exchange, .Key = "k"}, *sent));
  }
  for (const Publishing* sent : {&full, &bare}) {
    auto d = reader.Next();
    ASSERT_TRUE(d) << sent->Body;
    EXPECT_TRUE(fields(d->Message) == fields(*sent)) << sent->Body;
  }
}

TEST_F(Broker, ConcurrentPublishesShareOneChannelIntact) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("zt-many");
  auto reader = Read(exchange, "topic", "#");
  auto pub = NewPublisher(conn, Ex(exchange, "topic"), {PublisherWithLogger({})});
  ASSERT_TRUE(pub);
  constexpr int kThreads = 8, kEach = 50;
  // Bodies larger than one frame, so interleaved frames would corrupt them.
  const std::string big(200000, 'x');
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body =
            std::to_string(t) + ":" + std::to_string(i) + ":" + (i % 10 == 0 ? big : "");
        if (!(*pub)->Publish(Context::Background(), "k", false, false, Msg(body))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> seen;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto d = reader.Next();
    ASSERT_TRUE(d) << "after " << n << " messages";
    const std::string& b = d->Message.Body;
    const auto second = b.find(':', b.find(':') + 1);
    ASSERT_NE(second, std::string::npos);
    const std::string rest = b.substr(second + 1);
    EXPECT_TRUE(rest.empty() || rest == big) << "a body came out mangled";
    seen.insert(b.substr(0, second));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Broker, DeclareConflictFailsNewPublisherWithWrappedError) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("zt-conflict");
  auto direct = Direct();
  auto ch = direct->OpenChannel(Context::Background());
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->ExchangeDeclare(Context::Background(),
                                     {.Name = exchange, .Kind = "fanout", .AutoDelete = true}));

  auto pub = NewPublisher(conn, Ex(exchange, "topic"));
  ASSERT_FALSE(pub);
  const std::string text = pub.error().Text();
  EXPECT_EQ(text.rfind("tools rabbitmq NewPublisher prepareChannelAndTransport failed: "
                       "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed: "
                       "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed: ",
                       0),
            0u)
      << text;
  ASSERT_NE(pub.error().As<AmqpError>(), nullptr);
  EXPECT_EQ(pub.error().As<AmqpError>()->code, 406);
}

TEST_F(Broker, QueueDeclareAndBindOption) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("zt-q");
  const std::string queue = Unique("zt-q-queue");
  auto pub = NewPublisher(conn, Ex(exchange, "direct", true),
                          {PublisherWithQueue(Qu(queue, false), "jobs"), PublisherWithLogger({})});
  ASSERT_TRUE(pub) << pub.error().Text();
  ASSERT_TRUE((*pub)->Publish(Context::Background(), "jobs", false, false, Msg("j1")));
  // The publisher declared and bound the queue: the message waits there.
  auto direct = Direct();
  auto ch = direct->OpenChannel(Context::Background());
  ASSERT_TRUE(ch);
  ASSERT_TRUE(Eventually([&] {
    auto q = (*ch)->QueueDeclare(Context::Background(), {.Name = queue});
    return q && q->Messages == 1;
  }));
  auto s = (*ch)->Consume(Context::Background(), {.Queue = queue, .AutoAck = true});
  ASSERT_TRUE(s);
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  auto d = (*s)->Receive(ctx);
  cancel();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Message.Body, "j1");
  ASSERT_TRUE((*s)->Receive(Context::Background().WithTimeout(10ms).first) == std::nullopt);
  (void)(*ch)->Cancel(Context::Background(), d->ConsumerTag);
}

TEST_F(Broker, DroppedConnectionIsRedialledListenersNotifiedAndPublishingResumes) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("zt-redial");
  auto reader = Read(exchange, "topic", "#");
  auto pub = NewPublisher(conn, Ex(exchange, "topic"), {PublisherWithLogger(LogTo(log))});
  ASSERT_TRUE(pub);
  ASSERT_TRUE((*pub)->Publish(Context::Background(), "k.1", false, false, Msg("before")));
  ASSERT_EQ(reader.Next()->Message.Body, "before");

  auto old = conn->Current();
  auto hub = std::make_shared<EventHub>();
  auto closeQ = conn->NotifyClose(std::make_shared<EventQueue>(hub));
  auto reconnQ = conn->NotifyReconnect(std::make_shared<EventQueue>(hub));
  proxy_->Drop();

  auto got = EventQueue::WaitAny(Context::Background().WithTimeout(15s).first, {closeQ, reconnQ});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 1u) << "a reconnect event";
  EXPECT_FALSE(got->second.has_value()) << "with no error";
  // The same broadcast dropped the close registration without telling it.
  EXPECT_FALSE(EventQueue::WaitAny(Context::Background().WithTimeout(50ms).first, {closeQ}));
  EXPECT_TRUE(conn->IsAlive());
  EXPECT_NE(conn->Current(), old);
  EXPECT_TRUE(old->IsClosed());

  ASSERT_TRUE(Eventually([&] {
    return log->Count(Level::kInfo,
                      "tools rabbitmq Publisher watchReconnect reconnected successfully") == 1;
  }));
  EXPECT_EQ(
      log->Count(Level::kWarning, "tools rabbitmq Connection watchReconnect NotifyClose failed: "),
      1);
  EXPECT_TRUE(Eventually([&] {
    return log->Count(Level::kInfo,
                      "tools rabbitmq Connection attemptReconnect reconnected successfully") == 1;
  }));
  EXPECT_EQ(log->Count(Level::kInfo, "Retrying in 1s"),
            1);  // one wait before the (successful) dial

  ASSERT_TRUE((*pub)->Publish(Context::Background(), "k.2", false, false, Msg("after")));
  auto d = reader.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Message.Body, "after");
  EXPECT_FALSE((*pub)->Closed());

  // A second drop is handled the same way: the publisher registered again.
  proxy_->Drop();
  ASSERT_TRUE(Eventually(
      [&] {
        return log->Count(Level::kInfo,
                          "tools rabbitmq Publisher watchReconnect reconnected successfully") == 2;
      },
      15s));
  ASSERT_TRUE((*pub)->Publish(Context::Background(), "k.3", false, false, Msg("again")));
  ASSERT_EQ(reader.Next()->Message.Body, "again");
}

TEST_F(Broker, BrokerSideCloseIsRedialled) {
  ASSERT_FALSE(env_.node.empty()) << "ZT_TEST_AMQP_NODE names the broker node for rabbitmqctl";
  auto log = std::make_shared<RecLogger>();
  std::string url = env_.URL();
  auto first = DialWithConfig(url, Cfg());
  ASSERT_TRUE(first);
  auto conn = NewConnection(*first, [url] { return DialWithConfig(url, DialConfig{}); },
                            {ConnectionWithLogger(LogTo(log))});
  auto q = conn->NotifyReconnect(std::make_shared<EventQueue>());
  const std::string local = conn->LocalAddr();
  const int port = std::stoi(local.substr(local.rfind(':') + 1));
  ASSERT_TRUE(testing::CloseConnectionFromBroker(env_, port));
  auto ev = q->Receive(Context::Background().WithTimeout(20s).first);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->has_value());
  ASSERT_TRUE(Eventually([&] {
    return log->Count(Level::kWarning,
                      "tools rabbitmq Connection watchReconnect NotifyClose failed: amqp: server "
                      "exception (320)") == 1;
  }));
  auto ch = conn->OpenChannel(Context::Background());
  EXPECT_TRUE(ch) << "the new broker connection works";
}

TEST_F(Broker, PublishWhileBrokerUnreachableEndsWithContextAndResumesAfter) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("zt-outage");
  auto reader = Read(exchange, "topic", "#");
  auto pub = NewPublisher(conn, Ex(exchange, "topic"),
                          {PublisherWithRetry(true), PublisherWithLogger(LogTo(log))});
  ASSERT_TRUE(pub);

  proxy_->Stop();  // cut, and refuse new connections
  ASSERT_TRUE(Eventually([&] { return !conn->IsAlive(); }));

  auto [ctx, cancel] = Context::Background().WithTimeout(1500ms);
  const auto start = std::chrono::steady_clock::now();
  auto st = (*pub)->Publish(ctx, "k", false, false, Msg("lost"));
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("tools rabbitmq Publish BackoffRetry failed: ", 0), 0u)
      << st.error().Text();
  EXPECT_LT(took, 5s);
  EXPECT_GE((*pub)->ConsecutiveErrors(), 1u);
  EXPECT_GE(log->Count(Level::kWarning, "tools rabbitmq Publisher Publish failed: "), 1);

  // Failed dials are logged, one line each.
  ASSERT_TRUE(Eventually([&] {
    return log->Count(Level::kInfo,
                      "tools rabbitmq Connection attemptReconnect connectionFactory failed: ") >= 1;
  }));

  // The broker comes back: a publish in flight goes through once the watcher
  // has a new channel, and resets the count.
  std::thread back([&] {
    std::this_thread::sleep_for(300ms);
    proxy_->Start();
  });
  auto [ctx2, cancel2] = Context::Background().WithTimeout(20s);
  auto st2 = (*pub)->Publish(ctx2, "k", false, false, Msg("delivered"));
  cancel2();
  back.join();
  ASSERT_TRUE(st2) << st2.error().Text();
  EXPECT_EQ((*pub)->ConsecutiveErrors(), 0u);
  auto d = reader.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Message.Body, "delivered");
}

TEST_F(Broker, WithoutRetryOneAttemptAndBrokenAfterElevenFailures) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("zt-broken");
  auto pub = NewPublisher(conn, Ex(exchange, "topic", true), {PublisherWithLogger(LogTo(log))});
  ASSERT_TRUE(pub);
  proxy_->Stop();
  ASSERT_TRUE(Eventually([&] { return conn->Current()->IsClosed(); }));

  for (int i = 1; i <= 11; ++i) {
    auto st = (*pub)->Publish(Context::Background(), "k", false, false, Msg("x"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "tools rabbitmq Publisher Publish retryPublish failed: " +
                                     std::string(kErrClosedText));
    EXPECT_EQ((*pub)->ConsecutiveErrors(), static_cast<std::uint32_t>(i));
    EXPECT_EQ((*pub)->Broken(), i >= 11) << i;
  }
  EXPECT_EQ(log->Count(Level::kWarning, "tools rabbitmq Publisher Publish failed: "), 11);

  proxy_->Start();
  ASSERT_TRUE(Eventually(
      [&] {
        return log->Count(Level::kInfo,
                          "tools rabbitmq Publisher watchReconnect reconnected successfully") == 1;
      },
      15s));
  ASSERT_TRUE((*pub)->Publish(Context::Background(), "k", false, false, Msg("x")));
  EXPECT_FALSE((*pub)->Broken());
}

TEST_F(Broker, CloseNotifiesListenersOnceAndEndsPublisherWatcher) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  auto pub = NewPublisher(conn, Ex(Unique("zt-close"), "topic", true),
                          {PublisherWithRetry(true), PublisherWithLogger(LogTo(log))});
  ASSERT_TRUE(pub);
  auto q1 = conn->NotifyClose(std::make_shared<EventQueue>());
  auto q2 = conn->NotifyClose(std::make_shared<EventQueue>());
  std::optional<Event> e1, e2;
  std::thread t1([&] { e1 = q1->Receive(Context::Background()); });
  std::thread t2([&] { e2 = q2->Receive(Context::Background()); });

  conn->Close(Context::Background());
  t1.join();
  t2.join();
  ASSERT_TRUE(e1 && e2);
  EXPECT_FALSE(e1->has_value());
  EXPECT_FALSE(e2->has_value());
  EXPECT_TRUE(q1->Closed());
  EXPECT_FALSE(conn->IsAlive());
  EXPECT_TRUE(conn->Current()->IsClosed());

  const auto lines_before = log->Lines().size();
  conn->Close(Context::Background());  // does nothing, logs nothing
  ASSERT_TRUE(Eventually([&] { return (*pub)->Closed(); }));
  EXPECT_EQ(log->Lines().size(), lines_before);
  EXPECT_EQ(log->Count(Level::kError, "tools rabbitmq Publisher watchReconnect"), 0);

  // A closed publisher tries once and does not retry, even with retry on.
  auto st = (*pub)->Publish(Context::Background(), "k", false, false, Msg("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("tools rabbitmq Publisher Publish retryPublish failed: ", 0),
            0u);
  EXPECT_FALSE(conn->IsAlive());
}

// Records every line, and counts the threads that wrote a line of the
// connection's own and those of them that have ended: a thread-local
// sentinel is destroyed as its thread ends, before a join of the thread
// returns. Its end takes a while, as a thread's end can on a busy machine: an
// owner that does not join sees it unfinished.
class ThreadEndLogger final : public logging::Logger {
 public:
  explicit ThreadEndLogger(std::shared_ptr<RecLogger> log) : log_(std::move(log)) {}
  void Log(const Context& ctx, Level level, std::string message) const override {
    const bool own = message.starts_with("tools rabbitmq Connection");
    log_->Log(ctx, level, std::move(message));
    if (!own) return;
    struct Sentinel {
      std::shared_ptr<std::atomic<int>> ended;
      ~Sentinel() {
        if (!ended) return;
        std::this_thread::sleep_for(100ms);
        ++*ended;
      }
    };
    thread_local Sentinel sentinel;
    if (sentinel.ended) return;
    sentinel.ended = ended;
    ++*started;
  }
  bool Enabled(Level) const override { return true; }

  const std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  const std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

 private:
  std::shared_ptr<RecLogger> log_;
};

// The lines of a recovery are written on short tasks of their own; the
// connection's end joins them, with its watcher, so none is left running.
TEST_F(Broker, EndJoinsTheRecoveryLogTasks) {
  auto log = std::make_shared<RecLogger>();
  auto threads = std::make_shared<ThreadEndLogger>(log);
  auto conn = Connect(threads);
  ASSERT_TRUE(conn);
  proxy_->Drop();
  ASSERT_TRUE(Eventually([&] {
    return log->Count(Level::kInfo,
                      "tools rabbitmq Connection attemptReconnect reconnected successfully") == 1;
  }));
  conn.reset();
  EXPECT_GE(threads->started->load(), 2);  // the close and the reconnect
  EXPECT_EQ(threads->ended->load(), threads->started->load()) << "a thread outlived its owner";
}

TEST_F(Broker, CloseDuringRedialDoesNothing) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  proxy_->Stop();
  ASSERT_TRUE(Eventually([&] { return !conn->IsAlive(); }));
  const auto closedBefore = conn->Current();
  conn->Close(Context::Background());  // the re-dial holds the flag: nothing happens
  EXPECT_EQ(log->Count(Level::kError, "tools rabbitmq Connection Close"), 0);
  auto q = conn->NotifyReconnect(std::make_shared<EventQueue>());
  proxy_->Start();
  auto ev = q->Receive(Context::Background().WithTimeout(15s).first);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->has_value());
  EXPECT_TRUE(conn->IsAlive());
  EXPECT_NE(conn->Current(), closedBefore);
  EXPECT_FALSE(conn->Current()->IsClosed());
  // After a failed dial the old connection's operations fail with the closed error.
  auto ch = closedBefore->OpenChannel(Context::Background());
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Text(), kErrClosedText);
}

// The connection drops again while the publisher re-opens its channel after
// a re-dial: the publisher must take the next reconnect and publish again.
TEST_F(Broker, PublisherResumesWhenCutAgainDuringRepreparation) {
  auto log = std::make_shared<RecLogger>();
  // Every other re-dial dies at once, so the publisher meets a dead
  // connection while it prepares.
  auto conn = Connect(log, [this](int dial) {
    if (dial % 2 == 1) proxy_->Drop();
  });
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("zt-reprepare");
  auto reader = Read(exchange, "topic", "#");
  auto pub = NewPublisher(conn, Ex(exchange, "topic"),
                          {PublisherWithRetry(true), PublisherWithLogger(LogTo(log))});
  ASSERT_TRUE(pub);
  const auto failed_preparations = [&] {
    return log->Count(
        Level::kError,
        "tools rabbitmq Publisher watchReconnect prepareChannelAndTransport failed: ");
  };
  // Whether the publisher starts preparing before the connection notices the
  // second cut is up to the scheduler: cut again until it has.
  for (int round = 1; round <= 10 && failed_preparations() == 0; ++round) {
    proxy_->Drop();
    ASSERT_TRUE(Eventually(
        [&] {
          return log->Count(
                     Level::kInfo,
                     "tools rabbitmq Connection attemptReconnect reconnected successfully") ==
                 2 * round;
        },
        20s));
  }
  EXPECT_GE(failed_preparations(), 1);
  ASSERT_TRUE(Eventually([&] { return (*pub)->Ready(); }, 5s))
      << "the publisher stayed on a dead channel";
  EXPECT_FALSE((*pub)->Closed());
  ExpectEachOnce(**pub, reader, "after");
}

// The broker closes the publisher's channel while the connection lives (its
// exchange went away and a publish hit the void): the publisher opens a new
// channel, declares again, and goes on.
TEST_F(Broker, PublisherReopensAChannelTheBrokerClosed) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  // An auto-deleted exchange goes away with its last binding.
  const std::string exchange = Unique("zt-chclose");
  auto pub = NewPublisher(conn, Ex(exchange, "topic", true),
                          {PublisherWithRetry(true), PublisherWithLogger(LogTo(log))});
  ASSERT_TRUE(pub);
  {
    auto first = Read(exchange, "topic", "#", true);
    ASSERT_TRUE((*pub)->Publish(Context::Background(), "k", false, false, Msg("before")));
    ASSERT_EQ(first.Next()->Message.Body, "before");
    first.conn->Close(Context::Background());
  }
  const auto old = conn->Current();
  // Publishing to the deleted exchange makes the broker close the channel.
  ASSERT_TRUE(Eventually(
      [&] {
        auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
        (void)(*pub)->Publish(ctx, "k", false, false, Msg("into the void"));
        cancel();
        return log->Count(Level::kInfo,
                          "tools rabbitmq Publisher watchReconnect reconnected successfully") >= 1;
      },
      10s))
      << "the channel the broker closed was not opened again";
  EXPECT_EQ(conn->Current(), old) << "the connection itself lived on";
  auto reader = Read(exchange, "topic", "#", true);
  ASSERT_TRUE(Eventually([&] { return (*pub)->Ready(); }, 5s));
  ExpectEachOnce(**pub, reader, "after");
}

// Cut, refused, and black-holed until the heartbeat notices: while the broker
// is away the publisher is not ready (a log line is dropped at once), and
// once a re-dial reaches the broker it publishes again, each message once.
TEST_F(Broker, PublisherIsNotReadyDuringFaultsAndResumesAfter) {
  struct Case {
    const char* name;
    std::function<void(testing::TcpProxy&)> fault, heal;
  };
  const std::vector<Case> cases = {
      {"cut", [](testing::TcpProxy& p) { p.Drop(); }, [](testing::TcpProxy&) {}},
      {"refused", [](testing::TcpProxy& p) { p.Stop(); }, [](testing::TcpProxy& p) { p.Start(); }},
      {"black-holed", [](testing::TcpProxy& p) { p.BlackHole(true); },
       [](testing::TcpProxy& p) { p.BlackHole(false); }},
  };
  DialConfig cfg;
  cfg.Heartbeat = 1s;  // the black hole is noticed after two missed beats
  cfg.RPCTimeout = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<RecLogger>();
    auto conn = Connect(log, {}, cfg);
    ASSERT_TRUE(conn);
    const std::string exchange = Unique("zt-fault");
    auto reader = Read(exchange, "topic", "#");
    auto pub = NewPublisher(conn, Ex(exchange, "topic"),
                            {PublisherWithRetry(true), PublisherWithLogger(LogTo(log))});
    ASSERT_TRUE(pub);
    EXPECT_TRUE((*pub)->Ready());
    c.fault(*proxy_);
    ASSERT_TRUE(Eventually([&] { return !conn->IsAlive(); }, 15s));
    EXPECT_FALSE((*pub)->Ready());
    c.heal(*proxy_);
    ASSERT_TRUE(Eventually([&] { return (*pub)->Ready(); }, 20s));
    ExpectEachOnce(**pub, reader, c.name);
    conn->Close(Context::Background());
  }
}

// A re-dialled connection that goes mute once its channel is open: the
// channel exists but its exchange declaration is never answered, so the
// publisher is not ready (a log line would otherwise wait on it) until a
// re-dial that the broker answers; then each message arrives once.
TEST_F(Broker, PublisherIsReadyOnlyOnceItsExchangeIsDeclared) {
  DialConfig cfg;
  cfg.RPCTimeout = 30s;  // the declaration stays unanswered while the test looks
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log, {}, cfg);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("zt-mute");
  auto reader = Read(exchange, "topic", "#");
  auto pub = NewPublisher(conn, Ex(exchange, "topic"),
                          {PublisherWithRetry(true), PublisherWithLogger(LogTo(log))});
  ASSERT_TRUE(pub);
  EXPECT_TRUE((*pub)->Ready());

  proxy_->MuteAfter(testing::TcpProxy::kChannelClass, testing::TcpProxy::kChannelOpenOk);
  proxy_->Drop();
  ASSERT_TRUE(Eventually([&] { return proxy_->Muted() == 1; }, 20s));
  ASSERT_TRUE(Eventually([&] { return conn->IsAlive(); }));
  EXPECT_FALSE((*pub)->Ready()) << "ready before the broker declared the exchange";

  proxy_->MuteAfter(0, 0);
  proxy_->Drop();
  ASSERT_TRUE(Eventually([&] { return (*pub)->Ready(); }, 20s));
  ExpectEachOnce(**pub, reader, "declared");
  conn->Close(Context::Background());
}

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
  // server to serverLog (log_ when none); prepare sets the server up before it
  // serves. Empty when the broker could not be reached.
  std::unique_ptr<Serving> Serve(std::shared_ptr<Router> router,
                                 std::shared_ptr<const logging::Logger> serverLog = nullptr,
                                 std::function<void(Server&)> prepare = {}) {
    conn_ = Connect(log_);
    direct_ = Direct();
    auto ch = direct_ ? direct_->OpenChannel(Context::Background())
                      : Result<std::shared_ptr<Channel>>(Fail("no direct connection"));
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().Text());
    if (!conn_ || !ch) return nullptr;
    ch_ = *ch;
    server_ = NewServer(conn_, std::move(router), {ServerWithLogger(serverLog ? serverLog : log_)});
    if (prepare) prepare(*server_);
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
    for (const auto& [l, m] : log_->Lines()) all += m + "\n";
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
  auto serving = Serve(router, nullptr, [&](Server& server) {
    server.testAfterShutdownCancel = [&] {
      if (!std::exchange(opened, true)) waiting.set_value();
    };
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

  auto router = NewRouter();
  router
      ->Group(Ex(exchange_, "topic", true), Qu(queue_, false, kExpires), Qos(1),
              Consumer("", false))
      .Route("#", {[](DeliveryContext& c) { (void)c.Ack(); }});
  // The loop goes on only once Shutdown has taken the consumers it knows of.
  bool opened = false;
  auto serving = Serve(router, gated, [&](Server& server) {
    server.testAfterShutdownCancel = [&] {
      if (!std::exchange(opened, true)) gate.set_value();
    };
  });
  ASSERT_TRUE(serving);
  ASSERT_TRUE(Eventually([&] { return Consumers() == 1; }, 20s));

  proxy_->Drop();
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready) << "the server did not re-bind";
  auto st = serving->Shutdown();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(serving->Served()) << serving->Served().error().Text();
  EXPECT_FALSE(conn_->IsAlive());
  EXPECT_TRUE(Eventually([&] { return Consumers() == 0; }, 30s)) << "a consumer was left";
}

}  // namespace
}  // namespace tools::rabbitmq
