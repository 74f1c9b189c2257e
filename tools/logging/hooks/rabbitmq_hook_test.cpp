#include "tools/logging/hooks/rabbitmq_hook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "tools/logging/formatters/formatters.hpp"
#include "tools/rabbitmq/testing/amqp_testing.hpp"

namespace tools::logging::hooks {
namespace {

using namespace std::chrono_literals;

// Sends every line it is given to a sink, as the system logger does with the
// sinks it holds: the broker sink's own publish lines come back to it.
class SinkLogger final : public Logger {
 public:
  void Log(const Context& ctx, Level level, std::string message) const override {
    ++lines;
    Entry e;
    e.formatter = std::make_shared<formatters::TextFormatter>();
    e.context = ctx;
    e.level = level;
    e.message = std::move(message);
    e.time = std::chrono::system_clock::now();
    if (auto h = hook.lock()) (void)h->Fire(e);
  }
  bool Enabled(Level) const override { return true; }

  std::weak_ptr<Hook> hook;
  mutable std::atomic<int> lines{0};
};

class RabbitmqHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = rabbitmq::testing::BrokerFromEnv();
    ASSERT_TRUE(env.has_value()) << rabbitmq::testing::kMissingBroker;
    env_ = *env;
    proxy_ = std::make_unique<rabbitmq::testing::TcpProxy>(env_.host, env_.port);
    url_ = env_.URLVia("127.0.0.1", proxy_->Port());
    auto first = rabbitmq::DialWithConfig(url_, {});
    ASSERT_TRUE(first) << first.error().Text();
    rabbitmq::LoggerConfig quiet;
    quiet.Logger = rabbitmq::nopLogger();
    conn_ =
        rabbitmq::NewConnection(*first, [url = url_] { return rabbitmq::DialWithConfig(url, {}); },
                                {rabbitmq::ConnectionWithLogger(quiet)});
    key_ = "logstash.hook-test-" + std::to_string(std::random_device{}()) + ".system";

    reader_ = *rabbitmq::DialWithConfig(env_.URL(), {});
    auto ch = reader_->OpenChannel(Context::Background());
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->ExchangeDeclare(Context::Background(), "logstash", "topic", false, false,
                                       false, false, {}));
    auto q = (*ch)->QueueDeclare(Context::Background(), "", false, true, true, false, {});
    ASSERT_TRUE(q);
    ASSERT_TRUE((*ch)->QueueBind(Context::Background(), q->Name, key_, "logstash", false, {}));
    auto s = (*ch)->Consume(Context::Background(), q->Name, "", true, false, false, false, {});
    ASSERT_TRUE(s);
    stream_ = *s;
  }

  Entry MakeEntry(std::optional<Context> ctx, std::string message) {
    Entry e;
    e.formatter = std::make_shared<formatters::TextFormatter>();
    e.context = std::move(ctx);
    e.level = Level::kInfo;
    e.message = std::move(message);
    e.time = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));
    e.data["serviceName"] = "Questdb-extractor";
    return e;
  }

  std::optional<rabbitmq::Delivery> Next(std::chrono::milliseconds within = 3s) {
    auto [ctx, cancel] = Context::Background().WithTimeout(within);
    auto d = stream_->Receive(ctx);
    cancel();
    return d;
  }

  rabbitmq::testing::BrokerEnv env_;
  std::unique_ptr<rabbitmq::testing::TcpProxy> proxy_;
  std::string url_, key_;
  std::shared_ptr<rabbitmq::Connection> conn_;
  std::shared_ptr<rabbitmq::BrokerConnection> reader_;
  std::shared_ptr<rabbitmq::DeliveryStream> stream_;
};

TEST_F(RabbitmqHookTest, LevelsAreAllSevenInOrder) {
  auto lp = logs_producer::NewLogsPublisher(conn_);
  ASSERT_TRUE(lp);
  auto hook = NewRabbitmqHook(*lp, key_);
  EXPECT_EQ(hook->Levels(),
            (std::vector<Level>{Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
                                Level::kInfo, Level::kTrace, Level::kDebug}));
}

TEST_F(RabbitmqHookTest, FirePublishesTheFormattedLineAndSkipsMarkedContexts) {
  auto lp = logs_producer::NewLogsPublisher(conn_);
  ASSERT_TRUE(lp);
  auto hook = NewRabbitmqHook(*lp, key_);

  Entry e = MakeEntry(std::nullopt, "hello broker");
  std::string want;
  ASSERT_TRUE(e.Bytes(want));
  ASSERT_TRUE(hook->Fire(e));
  auto d = Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RoutingKey, key_);
  EXPECT_EQ(d->Message.Body, want);
  EXPECT_EQ(want.back(), '\n');
  EXPECT_FALSE(d->Message.Headers.has_value());

  // A line whose context carries the marker does not reach the broker.
  Entry marked = MakeEntry(WithLogsDisabled(Context::Background()), "not for the broker");
  ASSERT_TRUE(hook->Fire(marked));
  EXPECT_FALSE(Next(300ms));

  // A line whose request has already ended is still shipped.
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  Entry late = MakeEntry(ended, "after the request");
  ASSERT_TRUE(hook->Fire(late));
  auto d2 = Next();
  ASSERT_TRUE(d2);
  EXPECT_NE(d2->Message.Body.find("after the request"), std::string::npos);
}

TEST_F(RabbitmqHookTest, LinesLoggedWhilePublishingAreNotPublishedAgain) {
  // A publisher that logs each publish through a logger feeding this very
  // sink: without the marker every publish would log a line that publishes
  // again, without end.
  auto sink = std::make_shared<SinkLogger>();
  rabbitmq::LoggerConfig cfg;
  cfg.Logger = sink;
  rabbitmq::ExchangeParams ex;
  ex.Name = "logstash";
  ex.Kind = "topic";
  auto pub = rabbitmq::NewPublisher(conn_, ex, {rabbitmq::PublisherWithLogger(cfg)});
  ASSERT_TRUE(pub) << pub.error().Text();
  auto hook = NewRabbitmqHook(logs_producer::LogsPublisher{*pub}, key_);
  sink->hook = hook;

  Entry e = MakeEntry(std::nullopt, "one line");
  ASSERT_TRUE(hook->Fire(e));
  auto d = Next();
  ASSERT_TRUE(d);
  EXPECT_NE(d->Message.Body.find("one line"), std::string::npos);
  EXPECT_FALSE(Next(300ms)) << "the publisher's own line came back to the broker";
  EXPECT_EQ(sink->lines.load(), 1);  // "{logstash <key>}", skipped by the sink
}

TEST_F(RabbitmqHookTest, PublishIsBoundedDuringAnOutage) {
  auto lp = logs_producer::NewLogsPublisher(conn_);
  ASSERT_TRUE(lp);
  auto hook = NewRabbitmqHook(*lp, key_, 700ms);
  proxy_->Stop();
  Entry e = MakeEntry(std::nullopt, "during the outage");
  const auto start = std::chrono::steady_clock::now();
  auto st = hook->Fire(e);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("logs RabbitmqHook Fire Publish failed: ", 0), 0u)
      << st.error().Text();
  EXPECT_LT(took, 3s);
}

// While the broker is away a line is dropped at once instead of waiting for
// the bound (the file and the console have it already); once the connection
// is back every line arrives once.
TEST_F(RabbitmqHookTest, DropsLinesAtOnceWhileTheBrokerIsAwayAndShipsEachOnceAfter) {
  auto lp = logs_producer::NewLogsPublisher(conn_);
  ASSERT_TRUE(lp);
  // A bound far longer than any line may wait: a line that waits for it shows.
  auto hook = NewRabbitmqHook(*lp, key_, 20s);
  proxy_->Stop();  // cut, and refuse the re-dials
  for (auto until = std::chrono::steady_clock::now() + 10s;
       conn_->IsAlive() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(conn_->IsAlive());

  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 9; ++i) {
    Entry e = MakeEntry(std::nullopt, "during the outage");
    const auto start = std::chrono::steady_clock::now();
    auto st = hook->Fire(e);
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "logs RabbitmqHook Fire Publish failed: tools logs_producer LogsPublisher "
              "TryPublish dropped: amqp: channel/connection is not open");
    ASSERT_LT(took.back(), 5s) << "the line waited for the broker";
  }
  std::sort(took.begin(), took.end());
  std::printf("broker sink: median time of a line during an outage: %.3f ms\n",
              static_cast<double>(took[took.size() / 2].count()) / 1000.0);

  proxy_->Start();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !lp->Publisher->Ready() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(lp->Publisher->Ready());
  std::map<std::string, int> want;
  for (int i = 0; i < 10; ++i) {
    Entry e = MakeEntry(std::nullopt, "after the outage " + std::to_string(i));
    std::string line;
    ASSERT_TRUE(e.Bytes(line));
    want[line] = 1;
    ASSERT_TRUE(hook->Fire(e));
  }
  std::map<std::string, int> got;
  while (auto d = Next(1s)) ++got[d->Message.Body];
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tools::logging::hooks
