#include "tools/rabbitmq/rabbitmq_test.hpp"

namespace tools::rabbitmq {
namespace {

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
      {"amqp://user:secret-pw@127.0.0.1:70000/", "amqp: dial: port 70000 out of range 0-65535"},
      {"amqp://user:secret-pw@127.0.0.1:65536/", "amqp: dial: port 65536 out of range 0-65535"},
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

}  // namespace
}  // namespace tools::rabbitmq
