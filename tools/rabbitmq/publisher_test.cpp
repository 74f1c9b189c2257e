#include "tools/rabbitmq/rabbitmq_test.hpp"

namespace tools::rabbitmq {
namespace {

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

// A batch is what the same publishes one after the other would be: each
// message under its own key with its own properties, in order, one log line
// per message; without retry each message that cannot go out fails once.
TEST_F(Broker, PublishBatchIsEachPublishInTurn) {
  auto log = std::make_shared<RecLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("zt-batch");
  auto reader = Read(exchange, "topic", "orders.*");
  auto pub = NewPublisher(conn, Ex(exchange, "topic"), {PublisherWithLogger(LogTo(log))});
  ASSERT_TRUE(pub) << pub.error().Text();

  std::vector<Outgoing> batch;
  batch.push_back({"orders.a", Msg("first")});
  batch.push_back({"invoices.x", Msg("unbound")});  // dropped by the broker
  batch.push_back({"orders.b", Msg("second")});
  batch.back().Msg.ContentType = "text/plain";
  batch.back().Msg.Headers = Table{{"n", std::int64_t{3}}};
  for (const auto& st : (*pub)->PublishBatch(Context::Background(), batch, false, false)) {
    EXPECT_TRUE(st) << st.error().Text();
  }
  auto a = reader.Next();
  auto b = reader.Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->RoutingKey, "orders.a");
  EXPECT_EQ(a->Message.Body, "first");
  EXPECT_FALSE(a->Message.Headers.has_value());
  EXPECT_EQ(b->RoutingKey, "orders.b");
  EXPECT_EQ(b->Message.Body, "second");
  EXPECT_EQ(b->Message.ContentType, "text/plain");
  ASSERT_TRUE(b->Message.Headers);
  EXPECT_EQ(std::get<std::int64_t>(b->Message.Headers->at("n")), 3);
  EXPECT_FALSE(reader.Next(300ms));
  EXPECT_EQ(log->Count(Level::kInfo, "{" + exchange + " orders.a}"), 1);
  EXPECT_EQ(log->Count(Level::kInfo, "{" + exchange + " invoices.x}"), 1);
  EXPECT_EQ(log->Count(Level::kInfo, "{" + exchange + " orders.b}"), 1);

  proxy_->Stop();
  ASSERT_TRUE(Eventually([&] { return conn->Current()->IsClosed(); }));
  auto failed = (*pub)->PublishBatch(Context::Background(), batch, false, false);
  ASSERT_EQ(failed.size(), batch.size());
  for (const auto& st : failed) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "tools rabbitmq Publisher Publish retryPublish failed: " +
                                     std::string(kErrClosedText));
  }
  EXPECT_EQ((*pub)->ConsecutiveErrors(), 3u);
  EXPECT_EQ(log->Count(Level::kWarning, "tools rabbitmq Publisher Publish failed: "), 3);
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
    Ignore(first.conn->Close(Context::Background()));  // clean-up: the reading is done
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

}  // namespace
}  // namespace tools::rabbitmq
