#include "tools/logging/hooks/rabbitmq_hook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tools/logging/formatters/formatters.hpp"
#include "tools/rabbitmq/testing/amqp_testing.hpp"
#include "tools/testing/threads/threads.hpp"

namespace tools::logging::hooks {
namespace {

using namespace std::chrono_literals;

// Sends every line it is given to a sink, as the system logger does with the
// sinks it holds: the broker sink's own publish lines come back to it. The
// sink is attached after the connection and the publisher it sits on have
// started their threads, which may log already.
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
    std::shared_ptr<Hook> h;
    {
      std::lock_guard lock(mu_);
      h = hook_.lock();
    }
    if (h) (void)h->Fire(e);
  }
  bool Enabled(Level) const override { return true; }

  void Attach(const std::shared_ptr<Hook>& hook) {
    std::lock_guard lock(mu_);
    hook_ = hook;
  }

  mutable std::atomic<int> lines{0};

 private:
  mutable std::mutex mu_;
  std::weak_ptr<Hook> hook_;  // guarded by mu_
};

struct Ledger;

class RabbitmqHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = rabbitmq::testing::BrokerFromEnv();
    ASSERT_TRUE(env.has_value()) << rabbitmq::testing::kMissingBroker;
    env_ = *env;
    proxy_ = std::make_unique<rabbitmq::testing::TcpProxy>(env_.host, env_.port);
    url_ = env_.URLVia("127.0.0.1", proxy_->Port());
    ASSERT_NO_FATAL_FAILURE(Connect());
    key_ = "logstash.hook-test-" + std::to_string(std::random_device{}()) + ".system";

    reader_ = *rabbitmq::DialWithConfig(env_.URL(), {});
    auto ch = reader_->OpenChannel(Context::Background());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(
        (*ch)->ExchangeDeclare(Context::Background(), {.Name = "logstash", .Kind = "topic"}));
    auto q = (*ch)->QueueDeclare(Context::Background(), {.AutoDelete = true, .Exclusive = true});
    ASSERT_TRUE(q);
    ASSERT_TRUE((*ch)->QueueBind(Context::Background(),
                                 {.Queue = q->Name, .Key = key_, .Exchange = "logstash"}));
    auto s = (*ch)->Consume(Context::Background(), {.Queue = q->Name, .AutoAck = true});
    ASSERT_TRUE(s);
    stream_ = *s;
  }

  // A quiet re-dialling connection through the proxy.
  void Connect() {
    auto first = rabbitmq::DialWithConfig(url_, {});
    ASSERT_TRUE(first) << first.error().Text();
    rabbitmq::LoggerConfig quiet;
    quiet.Logger = rabbitmq::nopLogger();
    conn_ = rabbitmq::NewConnection(
        *first, [url = url_](const Context& ctx) { return rabbitmq::DialWithConfig(url, {}, ctx); },
        {rabbitmq::ConnectionWithLogger(quiet)});
  }

  // Fills the sink's queue with large lines named what behind a link that
  // takes almost nothing; false when no line was dropped for a full queue.
  bool FillBehindASlowLink(Hook& hook, Ledger& ledger, const std::string& what);

  // The log publisher on conn_, held where StopWithin can let it go.
  void MakeLogsPublisher(std::optional<logs_producer::LogsPublisher>& lp) {
    auto made = logs_producer::NewLogsPublisher(conn_);
    ASSERT_TRUE(made) << made.error().Text();
    lp = *made;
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

  // Ends what the test made on the proxied connection (sink, publisher,
  // connection) on a thread of its own; true when that finished within a
  // deadline that only a stop waiting on the broker reaches. The proxy then
  // lets everything pass, so that a stop that hung can still end.
  bool StopWithin(std::shared_ptr<Hook>& hook, std::optional<logs_producer::LogsPublisher>& lp,
                  std::chrono::seconds deadline = 30s) {
    auto stopper = std::async(std::launch::async, [&] {
      hook.reset();
      lp.reset();
      conn_.reset();
    });
    const bool done = stopper.wait_for(deadline) == std::future_status::ready;
    proxy_->Throttle(0);
    proxy_->Drop();
    stopper.wait();
    return done;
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
  sink->Attach(hook);

  Entry e = MakeEntry(std::nullopt, "one line");
  ASSERT_TRUE(hook->Fire(e));
  auto d = Next();
  ASSERT_TRUE(d);
  EXPECT_NE(d->Message.Body.find("one line"), std::string::npos);
  EXPECT_FALSE(Next(300ms)) << "the publisher's own line came back to the broker";
  EXPECT_EQ(sink->lines.load(), 1);  // "{logstash <key>}", skipped by the sink
}

// While the broker is away a line is dropped at once instead of waiting for
// the bound (the file and the console have it already); once the connection
// is back every line arrives once.
TEST_F(RabbitmqHookTest, DropsLinesAtOnceWhileTheBrokerIsAwayAndShipsEachOnceAfter) {
  auto lp = logs_producer::NewLogsPublisher(conn_);
  ASSERT_TRUE(lp);
  auto hook = NewRabbitmqHook(*lp, key_);
  proxy_->Stop();  // cut, and refuse the re-dials
  for (auto until = std::chrono::steady_clock::now() + 10s;
       conn_->IsAlive() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(conn_->IsAlive());

  std::set<std::string> dropped;
  for (int i = 0; i < 9; ++i) {
    Entry e = MakeEntry(std::nullopt, "during the outage " + std::to_string(i));
    std::string line;
    ASSERT_TRUE(e.Bytes(line));
    auto st = hook->Fire(e);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "logs RabbitmqHook Fire Publish failed: tools logs_producer LogsPublisher "
              "TryPublish dropped: amqp: channel/connection is not open");
    dropped.insert(line);
  }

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
  EXPECT_EQ(got, want);  // no line reported dropped arrived
}

// Far longer than queueing a line takes on a busy machine; far shorter than a
// wait on these brokers (a declaration's 10 s bound, a link that never empties).
constexpr auto kWaitedOnTheBroker = 5s;

using tools::testing::Threads;

// The lines the sink took and those it reported dropped, and what the
// broker delivered: every line taken arrives exactly once, no dropped line
// ever arrives.
struct Ledger {
  std::set<std::string> taken, dropped;
  std::string last_error;

  // Fires a numbered line; returns whether the sink took it.
  bool Fire(Hook& hook, Entry e) {
    std::string line;
    EXPECT_TRUE(e.Bytes(line));
    auto st = hook.Fire(e);
    if (st) {
      taken.insert(line);
      return true;
    }
    last_error = st.error().Text();
    dropped.insert(line);
    return false;
  }
  void ExpectDelivered(const std::map<std::string, int>& got) const {
    for (const auto& line : taken) {
      auto it = got.find(line);
      EXPECT_EQ(it == got.end() ? 0 : it->second, 1) << "taken: " << line.substr(0, 120);
    }
    for (const auto& [line, n] : got) {
      EXPECT_FALSE(dropped.contains(line))
          << "reported dropped, delivered: " << line.substr(0, 120);
    }
  }
};

bool RabbitmqHookTest::FillBehindASlowLink(Hook& hook, Ledger& ledger, const std::string& what) {
  const std::string pad(16 * 1024, 'x');
  proxy_->Throttle(1024);
  for (int i = 0; i < 4000; ++i) {
    if (!ledger.Fire(hook, MakeEntry(std::nullopt, what + " " + std::to_string(i) + " " + pad)))
      break;
  }
  return ledger.last_error.ends_with(": log queue full");
}

// A re-dialled connection that goes mute once its channel is open: the
// exchange declaration is never answered. Lines are dropped at once (the
// publisher is not ready) instead of waiting on the broker, no thread is
// added per line, lines arrive once after the broker answers again, and a
// stop while the broker is mute ends.
TEST_F(RabbitmqHookTest, BrokerMuteAfterChannelOpenHoldsNoLineNorTheStop) {
  std::optional<logs_producer::LogsPublisher> lp;
  {
    auto made = logs_producer::NewLogsPublisher(conn_);
    ASSERT_TRUE(made) << made.error().Text();
    lp = *made;
  }
  std::shared_ptr<Hook> hook = NewRabbitmqHook(*lp, key_);
  Ledger ledger;
  int n = 0;
  auto line = [&](const std::string& what) {
    return MakeEntry(std::nullopt, what + " " + std::to_string(++n));
  };
  // Shipping works before the fault. (A line published just before a cut can
  // be lost with the connection: a publish is not confirmed by the broker.)
  std::map<std::string, int> got;
  ASSERT_TRUE(ledger.Fire(*hook, line("healthy")));
  auto first = Next(10s);
  ASSERT_TRUE(first);
  ++got[first->Message.Body];

  auto mute = [&] {
    const int before = proxy_->Muted();
    proxy_->MuteAfter(rabbitmq::testing::TcpProxy::kChannelClass,
                      rabbitmq::testing::TcpProxy::kChannelOpenOk);
    proxy_->Drop();
    for (auto until = std::chrono::steady_clock::now() + 20s;
         proxy_->Muted() == before && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(proxy_->Muted(), before) << "the re-dialled connection did not open its channel";
  };
  mute();
  const std::size_t threads = Threads();
  for (int i = 0; i < 50; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)ledger.Fire(*hook, line("mute"));
    ASSERT_LT(std::chrono::steady_clock::now() - start, kWaitedOnTheBroker)
        << "the line waited on the broker";
  }
  EXPECT_LE(Threads(), threads + 2) << "threads grew with the lines";
  EXPECT_EQ(ledger.dropped.size(), 50u) << "lines were taken while the declaration was unanswered";

  // The broker answers again: the mute connection is cut, the re-dial passes.
  proxy_->MuteAfter(0, 0);
  proxy_->Drop();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !lp->Publisher->Ready() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(lp->Publisher->Ready());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ledger.Fire(*hook, line("back")));
  while (auto d = Next(2s)) ++got[d->Message.Body];
  ledger.ExpectDelivered(got);

  mute();
  (void)ledger.Fire(*hook, line("at the stop"));
  EXPECT_TRUE(StopWithin(hook, lp)) << "the stop waited on the mute broker";
}

// A slow link (1 KB/s toward the broker) whose send buffer fills: lines wait
// neither for the link nor for the bound; once the queue of lines is full
// they are dropped; after the link recovers every line taken arrives once
// and no dropped line ever does; a stop while the link is full ends.
TEST_F(RabbitmqHookTest, SlowLinkWithAFullSendBufferHoldsNoLineNorTheStop) {
  std::optional<logs_producer::LogsPublisher> lp;
  {
    auto made = logs_producer::NewLogsPublisher(conn_);
    ASSERT_TRUE(made) << made.error().Text();
    lp = *made;
  }
  // A small queue: it is full once the link holds a few lines.
  std::shared_ptr<Hook> hook = NewRabbitmqHook(*lp, key_, 256 * 1024);
  Ledger ledger;
  int n = 0;
  // Large lines fill the socket buffers soon.
  const std::string pad(16 * 1024, 'x');
  auto line = [&](const std::string& what) {
    return MakeEntry(std::nullopt, what + " " + std::to_string(++n) + " " + pad);
  };
  ASSERT_TRUE(ledger.Fire(*hook, line("healthy")));

  auto fill = [&] {
    proxy_->Throttle(1024);
    const std::size_t threads = Threads();
    // Until the sink drops a line (the link holds what it took), then some more.
    int after_drop = 0;
    for (int i = 0; i < 4000 && after_drop < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!ledger.Fire(*hook, line("slow"))) ++after_drop;
      ASSERT_LT(std::chrono::steady_clock::now() - start, kWaitedOnTheBroker)
          << "the line waited on the broker";
    }
    EXPECT_EQ(after_drop, 20) << "no line was dropped";
    EXPECT_EQ(ledger.last_error.substr(ledger.last_error.rfind(": ") + 2), "log queue full");
    EXPECT_LE(Threads(), threads + 2) << "threads grew with the lines";
  };
  fill();
  if (HasFatalFailure()) {
    proxy_->Throttle(0);
    return;
  }
  proxy_->Throttle(0);
  std::map<std::string, int> got;
  while (auto d = Next(3s)) ++got[d->Message.Body];
  ledger.ExpectDelivered(got);

  fill();
  EXPECT_TRUE(StopWithin(hook, lp)) << "the stop waited on the slow link";
}

// At a graceful stop the sink first ships what it still holds: once the link
// takes lines again, Flush returns when every line the sink took is out, and
// each arrives once although the sink, the publisher and the connection go
// right after.
TEST_F(RabbitmqHookTest, FlushShipsEveryLineTakenBeforeTheStop) {
  std::optional<logs_producer::LogsPublisher> lp;
  ASSERT_NO_FATAL_FAILURE(MakeLogsPublisher(lp));
  std::shared_ptr<Hook> hook = NewRabbitmqHook(*lp, key_, 256 * 1024);
  Ledger ledger;
  ASSERT_TRUE(FillBehindASlowLink(*hook, ledger, "queued")) << ledger.last_error;
  ASSERT_FALSE(ledger.taken.empty());

  proxy_->Throttle(0);
  {
    // A deadline that only a flush that does not wait for its lines reaches.
    auto [ctx, cancel] = Context::Background().WithTimeout(60s);
    hook->Flush(ctx);
    EXPECT_FALSE(ctx.Done()) << "the flush waited for its bound";
    cancel();
  }
  EXPECT_TRUE(StopWithin(hook, lp));
  std::map<std::string, int> got;
  while (auto d = Next(2s)) ++got[d->Message.Body];
  ledger.ExpectDelivered(got);
}

// A broker that does not take the lines costs the stop nothing beyond the
// flush's bound: cut (with re-dials refused) the flush returns at once, long
// before its bound; alive but taking next to nothing (a link of 1 KB/s with a
// full send buffer) it returns at its bound.
TEST_F(RabbitmqHookTest, FlushIsNotHeldByABrokerThatTakesNothing) {
  struct Case {
    std::string name;
    bool cut;  // else stalled
  };
  for (const Case& c : {Case{"cut", true}, Case{"stalled", false}}) {
    SCOPED_TRACE(c.name);
    if (!conn_) {
      ASSERT_NO_FATAL_FAILURE(Connect());  // the last case's stop took it
    }
    std::optional<logs_producer::LogsPublisher> lp;
    ASSERT_NO_FATAL_FAILURE(MakeLogsPublisher(lp));
    std::shared_ptr<Hook> hook = NewRabbitmqHook(*lp, key_, 256 * 1024);
    Ledger ledger;
    ASSERT_TRUE(FillBehindASlowLink(*hook, ledger, c.name)) << ledger.last_error;
    if (c.cut) {
      proxy_->Stop();
      for (auto until = std::chrono::steady_clock::now() + 10s;
           conn_->IsAlive() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_FALSE(conn_->IsAlive());
    }
    // The cut: a bound that only a flush waiting on the away broker reaches.
    // The stall: a short bound, which the flush must keep.
    auto [ctx, cancel] = Context::Background().WithTimeout(c.cut ? 60s : 1s);
    auto flushed = std::async(std::launch::async, [&] { hook->Flush(ctx); });
    ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready) << "the flush outlived its bound";
    if (c.cut) {
      EXPECT_FALSE(ctx.Done()) << "the flush waited on a broker that is away";
    }
    cancel();
    if (c.cut) proxy_->Start();
    EXPECT_TRUE(StopWithin(hook, lp));
  }
}

// The whole way of a line to the broker (the broker connection, its re-dialling
// wrapper with the tasks of its recovery lines, the publisher, the queue of
// lines) stopped while lines wait in the queue behind a full link: once the
// stop returns, every thread it started is joined.
TEST_F(RabbitmqHookTest, StopWithLinesQueuedJoinsEveryThread) {
  const std::size_t threads = Threads();
  auto sink = std::make_shared<SinkLogger>();  // recovery lines go to the sink too
  std::shared_ptr<rabbitmq::Connection> conn;
  {
    auto first = rabbitmq::DialWithConfig(url_, {});
    ASSERT_TRUE(first) << first.error().Text();
    rabbitmq::LoggerConfig cfg;
    cfg.Logger = sink;
    conn = rabbitmq::NewConnection(
        *first, [url = url_](const Context& ctx) { return rabbitmq::DialWithConfig(url, {}, ctx); },
        {rabbitmq::ConnectionWithLogger(cfg)});
  }
  std::optional<logs_producer::LogsPublisher> lp;
  {
    auto made = logs_producer::NewLogsPublisher(conn);
    ASSERT_TRUE(made) << made.error().Text();
    lp = *made;
  }
  std::shared_ptr<Hook> hook = NewRabbitmqHook(*lp, key_, 256 * 1024);
  sink->Attach(hook);
  Ledger ledger;
  int n = 0;
  const std::string pad(16 * 1024, 'x');
  auto line = [&](const std::string& what) {
    return MakeEntry(std::nullopt, what + " " + std::to_string(++n) + " " + pad);
  };
  // A recovery first, so that its lines' tasks have run.
  const int before = sink->lines.load();
  proxy_->Drop();
  auto ready = [&] { return lp->Publisher->Ready() && sink->lines.load() > before; };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !ready() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ready());
  // Then a link that takes almost nothing, until the queue is full.
  proxy_->Throttle(1024);
  for (int i = 0; i < 4000 && ledger.Fire(*hook, line("queued")); ++i) {
  }
  EXPECT_EQ(ledger.last_error.substr(ledger.last_error.rfind(": ") + 2), "log queue full");

  auto stopper = std::async(std::launch::async, [&] {
    hook.reset();
    lp.reset();
    conn.reset();
  });
  const bool stopped = stopper.wait_for(30s) == std::future_status::ready;
  proxy_->Throttle(0);
  proxy_->Drop();
  stopper.wait();
  EXPECT_TRUE(stopped) << "the stop waited on the slow link";
  EXPECT_TRUE(tools::testing::ThreadsDownTo(threads, 10s))
      << Threads() << " threads, " << threads << " before the connection";
}

}  // namespace
}  // namespace tools::logging::hooks
