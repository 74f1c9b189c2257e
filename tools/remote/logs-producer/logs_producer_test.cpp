#include "tools/remote/logs-producer/logs_producer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <random>
#include <string>
#include <thread>

#include "tools/rabbitmq/testing/amqp_testing.hpp"

namespace tools::logs_producer {
namespace {

using namespace std::chrono_literals;

class CountingLogger final : public logging::Logger {
 public:
  void Log(const Context&, logging::Level, std::string) const override { ++lines; }
  bool Enabled(logging::Level) const override { return true; }
  mutable std::atomic<int> lines{0};
};

TEST(LogsPublisher, ShipsLinesToTheLogstashTopicExchangeWithoutProperties) {
  auto env = rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(env.has_value()) << rabbitmq::testing::kMissingBroker;
  auto first = rabbitmq::DialWithConfig(env->URL(), {});
  ASSERT_TRUE(first) << first.error().Text();
  auto connLog = std::make_shared<CountingLogger>();
  rabbitmq::LoggerConfig cfg;
  cfg.Logger = connLog;
  auto conn = rabbitmq::NewConnection(
      *first,
      [url = env->URL()](const Context& ctx) { return rabbitmq::DialWithConfig(url, {}, ctx); },
      {rabbitmq::ConnectionWithLogger(cfg)});

  auto lp = NewLogsPublisher(conn);
  ASSERT_TRUE(lp) << lp.error().Text();
  EXPECT_TRUE(lp->Publisher->Settings().retryPublish);
  EXPECT_EQ(lp->Publisher->Settings().exchangeParams.Name, "logstash");
  EXPECT_EQ(lp->Publisher->Settings().exchangeParams.Kind, "topic");

  // No queue bound for this key yet: the broker drops the line, Publish succeeds.
  ASSERT_TRUE(lp->Publish(Context::Background(), "logstash.nobody.system", false, false,
                          rabbitmq::Publishing{}));

  // A reader of a routing key of this run only: programs and other tests
  // ship lines to the same exchange at the same time.
  const std::string key = "logstash.lp-test-" + std::to_string(std::random_device{}()) + ".system";
  auto reader = rabbitmq::DialWithConfig(env->URL(), {});
  ASSERT_TRUE(reader);
  auto ch = (*reader)->OpenChannel(Context::Background());
  ASSERT_TRUE(ch);
  auto q = (*ch)->QueueDeclare(Context::Background(), {.AutoDelete = true, .Exclusive = true});
  ASSERT_TRUE(q);
  ASSERT_TRUE((*ch)->QueueBind(Context::Background(),
                               {.Queue = q->Name, .Key = key, .Exchange = "logstash"}));
  auto stream = (*ch)->Consume(Context::Background(), {.Queue = q->Name, .AutoAck = true});
  ASSERT_TRUE(stream);

  rabbitmq::Publishing msg;
  msg.Body = "time=\"2024-01-02 03:04:05\" logLevel=info message=hello\n";
  ASSERT_TRUE(lp->Publish(Context::Background(), key, false, false, msg));
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  auto d = (*stream)->Receive(ctx);
  cancel();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Exchange, "logstash");
  EXPECT_EQ(d->RoutingKey, key);
  EXPECT_EQ(d->Message.Body, msg.Body);
  EXPECT_FALSE(d->Message.Headers.has_value());
  EXPECT_EQ(d->Message.ContentType, "");
  EXPECT_EQ(d->Message.DeliveryMode, 0);
  EXPECT_EQ(d->Message.Priority, 0);
  EXPECT_EQ(d->Message.Timestamp, 0u);
  EXPECT_FALSE(lp->Broken());
  // The log publisher logs nothing itself.
  EXPECT_EQ(connLog->lines.load(), 0);
}

TEST(LogsPublisher, FailsWithWrappedErrorWhenNoChannelOpens) {
  auto env = rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(env.has_value()) << rabbitmq::testing::kMissingBroker;
  auto first = rabbitmq::DialWithConfig(env->URL(), {});
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Close(Context::Background()));
  auto conn =
      rabbitmq::NewConnection(*first, [](const Context&) { return Fail("no dial in this test"); });
  auto lp = NewLogsPublisher(conn);
  ASSERT_FALSE(lp);
  EXPECT_EQ(lp.error().Text(),
            "tools logs_producer NewLogsPublisher LogsPublisher failed: "
            "tools rabbitmq NewPublisher prepareChannelAndTransport failed: "
            "tools rabbitmq Publisher prepareChannelAndTransport newChannel failed: "
            "tools rabbitmq Publisher newChannel Channel failed: " +
                std::string(rabbitmq::kErrClosedText));
}

// Records the publish lines and whether their context carried the mark.
class MarkLogger final : public logging::Logger {
 public:
  void Log(const Context& ctx, logging::Level, std::string) const override {
    ++lines;
    if (ctx.Value("test.mark") != nullptr) ++marked;
  }
  bool Enabled(logging::Level) const override { return true; }
  mutable std::atomic<int> lines{0}, marked{0};
};

// The queue ships its lines in order, each once, with the values of the
// context it was given (the broker sinks' mark); while the publisher is not
// ready a line is dropped at once with the sinks' notice.
TEST(LogsQueue, ShipsInOrderWithTheGivenContextAndDropsWhileNotReady) {
  auto env = rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(env.has_value()) << rabbitmq::testing::kMissingBroker;
  const std::string key = "logstash.lq-test-" + std::to_string(std::random_device{}()) + ".system";
  auto tap = rabbitmq::testing::TapTopicExchange(*env, "logstash", key);
  ASSERT_TRUE(tap) << tap.error().Text();
  auto first = rabbitmq::DialWithConfig(env->URL(), {});
  ASSERT_TRUE(first) << first.error().Text();
  auto conn = rabbitmq::NewConnection(
      *first, [](const Context&) { return Fail("no re-dial in this test"); });
  auto log = std::make_shared<MarkLogger>();
  rabbitmq::LoggerConfig cfg;
  cfg.Logger = log;
  rabbitmq::ExchangeParams ex;
  ex.Name = "logstash";
  ex.Kind = "topic";
  auto pub = rabbitmq::NewPublisher(conn, ex, {rabbitmq::PublisherWithLogger(cfg)});
  ASSERT_TRUE(pub) << pub.error().Text();
  {
    LogsQueue queue(LogsPublisher{*pub}, Context::Background().WithValue("test.mark", 1));
    for (int i = 0; i < 20; ++i) {
      rabbitmq::Publishing msg;
      msg.Body = "line " + std::to_string(i);
      ASSERT_TRUE(queue.TryPublish(key, std::move(msg)));
    }
    for (int i = 0; i < 20; ++i) {
      auto [ctx, cancel] = Context::Background().WithTimeout(10s);
      auto d = tap->stream->Receive(ctx);
      cancel();
      ASSERT_TRUE(d) << i;
      EXPECT_EQ(d->Message.Body, "line " + std::to_string(i));
    }
    // The publisher logs each publish after the broker has taken it, so the
    // last line may be written a moment after its delivery arrived.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         log->lines.load() < 20 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_GE(log->lines.load(), 20);
    EXPECT_EQ(log->marked.load(), log->lines.load());

    conn->Close(Context::Background());
    auto st = queue.TryPublish(key, rabbitmq::Publishing{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "tools logs_producer LogsPublisher TryPublish dropped: " +
                                     std::string(rabbitmq::kErrClosedText));
  }
  auto [ctx, cancel] = Context::Background().WithTimeout(500ms);
  EXPECT_FALSE(tap->stream->Receive(ctx)) << "a dropped line arrived";
  cancel();
  // Clean-up once every check is done: a close that fails changes nothing.
  Ignore(tap->connection->Close(Context::Background()));
}

// Lines offered faster than the connection's thread could take them one by
// one (here: while that thread is held up) all reach the broker, in order,
// none dropped, in a few hand-overs to the connection rather than one each.
TEST(LogsQueue, HandsTheConnectionEveryQueuedLineAtOnce) {
  auto env = rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(env.has_value()) << rabbitmq::testing::kMissingBroker;
  const std::string key = "logstash.lq-batch-" + std::to_string(std::random_device{}()) + ".system";
  auto tap = rabbitmq::testing::TapTopicExchange(*env, "logstash", key);
  ASSERT_TRUE(tap) << tap.error().Text();
  auto first = rabbitmq::DialWithConfig(env->URL(), {});
  ASSERT_TRUE(first) << first.error().Text();
  std::shared_ptr<rabbitmq::BrokerConnection> broker = *first;
  auto conn = rabbitmq::NewConnection(
      broker, [](const Context&) { return Fail("no re-dial in this test"); });
  auto lp = NewLogsPublisher(conn);
  ASSERT_TRUE(lp) << lp.error().Text();
  constexpr int kLines = 3000;
  {
    LogsQueue queue(*lp, Context::Background());
    // Hold the connection's thread in a command of ours.
    std::latch running(1), release(1);
    std::thread holder([&] {
      (void)broker->Call<std::monostate>(Context::Background(),
                                         [&](rabbitmq::Wire&) -> Result<std::monostate> {
                                           running.count_down();
                                           release.wait();
                                           return std::monostate{};
                                         });
    });
    running.wait();
    const std::uint64_t before = broker->CommandsRun();
    for (int i = 0; i < kLines; ++i) {
      rabbitmq::Publishing msg;
      msg.Body =
          "time=\"2024-01-02 03:04:05\" logLevel=info message=\"line " + std::to_string(i) + "\"\n";
      ASSERT_TRUE(queue.TryPublish(key, std::move(msg))) << i;
    }
    release.count_down();
    holder.join();
    auto [ctx, cancel] = Context::Background().WithTimeout(20s);
    EXPECT_TRUE(queue.Flush(ctx));
    cancel();
    // Ours, the drain's first hand-over (which may have taken only the first
    // line), one with all the others, and the flush's declaration; one per
    // line would be thousands.
    EXPECT_LE(broker->CommandsRun() - before, 4u);
  }
  for (int i = 0; i < kLines; ++i) {
    auto [ctx, cancel] = Context::Background().WithTimeout(10s);
    auto d = tap->stream->Receive(ctx);
    cancel();
    ASSERT_TRUE(d) << i;
    ASSERT_EQ(d->Message.Body, "time=\"2024-01-02 03:04:05\" logLevel=info message=\"line " +
                                   std::to_string(i) + "\"\n");
  }
  // Clean-up: every line has been read.
  conn->Close(Context::Background());
  Ignore(tap->connection->Close(Context::Background()));
}

}  // namespace
}  // namespace tools::logs_producer
