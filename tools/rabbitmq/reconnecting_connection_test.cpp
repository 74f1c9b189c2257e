#include "tools/rabbitmq/rabbitmq_test.hpp"
#include "tools/testing/threads/threads.hpp"

namespace tools::rabbitmq {
namespace {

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

// ---- with the broker -------------------------------------------------------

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
  auto conn = NewConnection(
      *first, [url](const Context& ctx) { return DialWithConfig(url, DialConfig{}, ctx); },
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

// The lines of a recovery whose tasks cannot be started (no thread, or no
// memory, to be had) are written by the watcher itself after the reason, and
// the connection recovers.
TEST_F(Broker, RecoveryLinesWithoutATaskAreWrittenByTheWatcher) {
  for (const auto& c : tools::testing::StartFailures()) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<RecLogger>();
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto conn = Connect(
        log, {}, DialConfig{},
        {ConnectionWithThreadStarter([starts, fail = c.fail](std::function<void()>) -> std::thread {
          ++*starts;
          fail();
          return {};
        })});
    ASSERT_TRUE(conn);
    proxy_->Drop();
    ASSERT_TRUE(Eventually([&] {
      return log->Count(Level::kInfo,
                        "tools rabbitmq Connection attemptReconnect reconnected successfully") == 1;
    }));
    EXPECT_EQ(log->Count(Level::kWarning,
                         "tools rabbitmq Connection watchReconnect NotifyClose failed: "),
              1);
    EXPECT_GE(starts->load(), 2);  // the close and the reconnect
    EXPECT_EQ(
        log->Count(Level::kWarning, "tools rabbitmq Connection logAsync start failed: " + c.what),
        starts->load());
  }
}

// A Close during a re-dial (the program's stop while the broker is away) ends
// the re-dial at once, whether it waits out its back-off, a connect that gets
// no answer or a broker that does not answer its handshake (either would hold
// the dial for a minute): listeners and publishers get a clean close and end
// without a line, nothing dialled stays open, and the wrapper's end joins
// every thread.
TEST_F(Broker, CloseDuringRedialEndsIt) {
  enum class Away { kRefused, kUnreachable, kSilent };
  const std::vector<std::pair<std::string, Away>> cases = {
      {"broker refuses", Away::kRefused},
      {"broker unreachable", Away::kUnreachable},
      {"broker silent", Away::kSilent},
  };
  for (const auto& [name, away] : cases) {
    SCOPED_TRACE(name);
    proxy_ = std::make_unique<testing::TcpProxy>(env_.host, env_.port);
    testing::SilentListener silence(away == Away::kUnreachable);
    ASSERT_GT(silence.Port(), 0);
    // The process's one deadline thread starts with the first deadline.
    (void)Context::Background().WithTimeout(1s);
    const std::size_t threads_before = tools::testing::Threads();
    auto log = std::make_shared<RecLogger>();
    auto first = DialWithConfig(env_.URLVia("127.0.0.1", proxy_->Port()), Cfg());
    ASSERT_TRUE(first) << first.error().Text();
    // The re-dials go to the broker's address (refused once the proxy
    // stops), or to a host that does not answer.
    const std::string redial_url =
        env_.URLVia("127.0.0.1", away == Away::kRefused ? proxy_->Port() : silence.Port());
    auto conn = NewConnection(*first,
                              [redial_url](const Context& ctx) {
                                return DialWithConfig(redial_url,
                                                      {.DialTimeout = 60s, .RPCTimeout = 60s}, ctx);
                              },
                              {ConnectionWithLogger(LogTo(log))});
    auto pub = NewPublisher(conn, Ex(Unique("zt-close-redial"), "topic", true),
                            {PublisherWithRetry(true), PublisherWithLogger(LogTo(log))});
    ASSERT_TRUE(pub);
    proxy_->Stop();
    ASSERT_TRUE(Eventually([&] { return !conn->IsAlive(); }));
    if (away == Away::kSilent) {
      ASSERT_TRUE(silence.Accept(30s)) << "no re-dial came";
    } else if (away == Away::kUnreachable) {
      ASSERT_TRUE(Eventually([&] { return silence.Connecting(); })) << "no re-dial came";
    }
    auto dropped = conn->Current();
    auto closeQ = conn->NotifyClose(std::make_shared<EventQueue>());

    const std::size_t lines_before = log->Lines().size();
    conn->Close(Context::Background());
    auto ev = closeQ->Receive(Context::Background().WithTimeout(20s).first);
    ASSERT_TRUE(ev) << "the re-dial goes on after Close";
    EXPECT_FALSE(ev->has_value()) << "a clean close";
    EXPECT_FALSE(conn->IsAlive());
    EXPECT_EQ(conn->Current(), dropped) << "nothing dialled stays current";
    EXPECT_TRUE(conn->Current()->IsClosed());
    ASSERT_TRUE(Eventually([&] { return (*pub)->Closed(); }));
    conn->Close(Context::Background());  // a second one does nothing
    const auto lines = log->Lines();
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].level, Level::kError) << lines[i].message;
    }

    pub->reset();
    dropped.reset();
    conn.reset();
    EXPECT_TRUE(tools::testing::ThreadsDownTo(threads_before, 20s)) << "a thread outlived the stop";
  }
}

}  // namespace
}  // namespace tools::rabbitmq
