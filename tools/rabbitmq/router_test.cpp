/*
 * Checks, without a broker, the topic engine, route groups and DeliveryContext. Each topic case
 * binds handlers that record their own binding key, routes one key and compares the recorded keys
 * with the expected order. Other tests cover a repeated binding key, the order of a group's
 * bindings, how Next walks a chain, the Ack and Nack guards on a delivery from no channel, and
 * JSON binding of the body.
 */
#include "tools/rabbitmq/rabbitmq_test.hpp"

namespace tools::rabbitmq {
namespace {

// ---- topic routing (no broker) -------------------------------------------

struct RouteCase {
  std::vector<std::string> bindings;
  std::string routingKey;
  std::vector<std::string> want;  // names of the chains, in collection order
};

// Bindings that overlap show Route's collection order. For routing key "a.b" with bindings "a.b",
// "a.#" and "a.*", the chain of "a.#" comes first, then "a.*", then the literal word.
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
    // A fresh engine for each case keeps bindings from leaking between cases.
    topicRouterEngine engine;
    std::vector<std::string> seen;
    for (const auto& b : tc.bindings) {
      // b is captured by value, so each handler records its own key; seen is shared by reference.
      engine.AddBinding(b, {[&seen, b](DeliveryContext&) { seen.push_back(b); }});
    }
    DeliveryContext dc;
    // Calling the handlers directly, not through Next, checks the exact order Route returns.
    for (auto& h : engine.Route(tc.routingKey)) h(dc);
    EXPECT_EQ(seen, tc.want) << "routing key \"" << tc.routingKey << "\"";
  }
}

TEST(TopicRouterEngine, LaterBindingUnderSameKeyReplacesChain) {
  topicRouterEngine engine;
  int first = 0, second = 0;
  engine.AddBinding("k", {[&](DeliveryContext&) { ++first; }});
  // The second chain under "k" replaces the first rather than joining it, so first stays 0.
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
  // Route returns the group, so calls chain. The repeated "a.b" is kept, and bindings holds the
  // keys in call order.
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
  // A null channel is enough here, because no handler acknowledges or rejects.
  auto dc = NewDeliveryContext(Context::Background(), d, nullptr, chain, log);
  dc.Next();
  // Handler 1's inner Next runs 2 and 3. When 1 resumes, the outer Next finds the chain finished
  // and runs neither again.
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
    // With no channel, Ack fails and is logged as a warning. Nack fails and is logged as an error
    // naming the routing key and the reason. Neither sets its flag.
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
    // A message already marked rejected refuses both Ack and a second Nack, each with its own
    // warning.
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
    // After an acknowledgement, Nack is refused with a warning.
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
// Maps the JSON keys "id" and "qty" onto Order's members for json::Unmarshal.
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
  // rfind from position 0 returning 0 means the error text begins with BindJSON's prefix, so the
  // Unmarshal error arrives wrapped.
  EXPECT_EQ(
      st.error().Text().rfind("tools rabbitmq DeliveryContext BindJSON Unmarshal failed: ", 0), 0u);
}

}  // namespace
}  // namespace tools::rabbitmq
