#pragma once
// What the tests of this package share: a recording logger, a wait with a
// deadline, short record makers and the broker fixture.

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
#include "tools/rabbitmq/publisher.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"
#include "tools/rabbitmq/router.hpp"
#include "tools/rabbitmq/server.hpp"
#include "tools/rabbitmq/testing/amqp_testing.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace tools::rabbitmq {

using namespace std::chrono_literals;
using logging::Level;

using RecLogger = tools::testing::RecordingLogger;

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

inline Publishing Msg(std::string body) {
  Publishing p;
  p.Body = std::move(body);
  return p;
}
inline LoggerConfig LogTo(std::shared_ptr<const logging::Logger> log) {
  LoggerConfig c;
  c.Logger = std::move(log);
  return c;
}
inline ExchangeParams Ex(std::string name, std::string kind, bool autoDelete = false) {
  ExchangeParams e;
  e.Name = std::move(name);
  e.Kind = std::move(kind);
  e.AutoDelete = autoDelete;
  return e;
}
inline QueueParams Qu(std::string name, bool exclusive, Table args = {}) {
  QueueParams q;
  q.Name = std::move(name);
  q.Exclusive = exclusive;
  q.Args = std::move(args);
  return q;
}
inline QualityOfService Qos(int count) {
  QualityOfService q;
  q.PrefetchCount = count;
  return q;
}
inline ConsumerParams Consumer(std::string name, bool autoAck) {
  ConsumerParams c;
  c.ConsumerName = std::move(name);
  c.AutoAck = autoAck;
  return c;
}

inline std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + "-" + std::to_string(rng() % 1000000000);
}

// The tests that talk to the broker: its address from the environment, and a
// proxy in front of it that a test cuts.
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
  // number (1 for the first); options follow the logger's.
  std::shared_ptr<Connection> Connect(std::shared_ptr<const logging::Logger> log,
                                      std::function<void(int)> after_dial = {},
                                      DialConfig cfg = DialConfig{},
                                      std::vector<ConnectionOption> options = {}) {
    std::string url = env_.URLVia("127.0.0.1", proxy_->Port());
    auto first = DialWithConfig(url, cfg);
    EXPECT_TRUE(first) << (first ? "" : first.error().Text());
    if (!first) return nullptr;
    auto dials = std::make_shared<std::atomic<int>>(0);
    ConnectionFactory factory = [url, cfg, after_dial, dials](const Context& ctx) {
      DialConfig c = cfg;
      c.DialTimeout = 2s;
      auto conn = DialWithConfig(url, c, ctx);
      if (conn && after_dial) after_dial(++*dials);
      return conn;
    };
    options.insert(options.begin(), ConnectionWithLogger(LogTo(log)));
    return NewConnection(*first, factory, std::move(options));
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

}  // namespace tools::rabbitmq
