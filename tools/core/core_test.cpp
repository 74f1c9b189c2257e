/*
 * Unit tests for the core pieces. They cover error wrapping and payload lookup through a cause
 * chain, context cancellation and deadlines, and the Rendezvous hand-off between threads. They
 * also cover JSON writing and reading driven by per-record JsonFields tables.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/core/rendezvous.hpp"

namespace tools {
namespace {

using namespace std::chrono_literals;

struct Payload {
  int code;
};

TEST(Error, WrapKeepsCauseAndFindsPayloadThroughChain) {
  Error leaf = Error::WithPayload("leaf text", Payload{7});
  Error wrapped = leaf.Wrap("pkg Type Op Step failed").Wrap("outer failed");
  // Each Wrap prefixes its text and a colon, outermost first, while As and Root still reach the
  // leaf and its payload.
  EXPECT_EQ(wrapped.Text(), "outer failed: pkg Type Op Step failed: leaf text");
  ASSERT_NE(wrapped.As<Payload>(), nullptr);
  EXPECT_EQ(wrapped.As<Payload>()->code, 7);
  EXPECT_EQ(wrapped.Root().Text(), "leaf text");
  EXPECT_EQ(Error("plain").As<Payload>(), nullptr);
}

TEST(Context, CancelReachesChildrenNotParents) {
  // Cancelling a child leaves the parent live, and cancelling the parent reaches a later child.
  // The value context in between shares its parent's cancel state, and values stay readable after
  // cancellation.
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithValue("k", 1).WithCancel();
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [child2, cancel2] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  ASSERT_TRUE(child2.Err());
  EXPECT_EQ(child2.Err()->Text(), "context canceled");
  EXPECT_EQ(*child.ValueAs<int>("k"), 1);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWaits) {
  auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
  // Returns false because the 50ms deadline ends the sleep long before 60s.
  EXPECT_FALSE(ctx.SleepFor(60s));
  // Judged on the context's own clock, with room for a busy machine.
  const auto ended = Context::Clock::now();
  EXPECT_GE(ended, *ctx.Deadline());
  EXPECT_LT(ended - *ctx.Deadline(), 10s);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is<ContextError>());
  // A child inherits the earlier deadline.
  auto [child, c2] = ctx.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
}

TEST(Rendezvous, SendWaitsForReceiverAndGivesUpWithContext) {
  Rendezvous<int> r;
  // Send blocks until the Receive below takes the value, so the thread is joined only afterwards.
  std::thread t([&] { EXPECT_TRUE(r.Send(Context::Background(), 42)); });
  auto got = r.Receive(Context::Background());
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);

  auto [ctx, cancel] = Context::Background().WithTimeout(30ms);
  EXPECT_FALSE(r.Send(ctx, 1));  // nobody receives
  auto [ctx2, cancel2] = Context::Background().WithTimeout(30ms);
  EXPECT_FALSE(r.Receive(ctx2));  // the withdrawn value is not delivered later
}

struct Inner {
  std::string Name;
  std::optional<std::vector<std::string>> Multi;
};
// Lists each member's JSON name in the order the members are written out.
inline auto JsonFields(std::type_identity<Inner>) {
  return std::tuple{json::Field("name", &Inner::Name), json::Field("multi_value", &Inner::Multi)};
}
struct Outer {
  std::optional<std::vector<Inner>> Fields;
  std::int8_t Sort = 0;
  std::uint64_t Id = 0;
  std::string Err;
};
inline auto JsonFields(std::type_identity<Outer>) {
  return std::tuple{json::Field("fields", &Outer::Fields), json::Field("sort_order", &Outer::Sort),
                    json::Field("id", &Outer::Id),
                    json::Field("error", &Outer::Err, json::kOmitEmpty)};
}

TEST(Json, WritesShortestNumbersAndEscapes) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.5, "1.5"},
               {1, "1"},
               {0.1, "0.1"},
               {-0.0, "-0"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {123456789.0, "123456789"},
               {0.000001, "0.000001"}};
  for (const auto& c : cases) {
    std::string out;
    json::AppendDouble(out, c.v);
    EXPECT_EQ(out, c.want);
  }
  EXPECT_EQ(json::Quote("<a&b>\"\\\n\x01\xff"), R"("\u003ca\u0026b\u003e\"\\\n\u0001\ufffd")");
  EXPECT_EQ(json::Quote("<>", false), R"("<>")");
  EXPECT_EQ(json::Quote("привет"), "\"привет\"");
}

TEST(Json, RecordsKeepOrderNullVersusEmptyAndOmitEmpty) {
  Outer o;
  // An empty optional vector writes null, while an engaged empty one writes [].
  EXPECT_EQ(*json::Marshal(o), R"({"fields":null,"sort_order":0,"id":0})");
  o.Fields.emplace();
  o.Fields->push_back(Inner{"a", std::vector<std::string>{}});
  o.Err = "x";
  EXPECT_EQ(*json::Marshal(o),
            R"({"fields":[{"name":"a","multi_value":[]}],"sort_order":0,"id":0,"error":"x"})");

  std::string indented;
  json::Writer w(indented, 4);
  w.BeginObject().Key("a").BeginObject().EndObject().Key("b").Int(1).EndObject();
  // With indent 4 each key gets its own line, and an empty object stays {}.
  EXPECT_EQ(indented, "{\n    \"a\": {},\n    \"b\": 1\n}");
}

TEST(Json, ReadsCaseInsensitiveAndStrictly) {
  Outer o;
  // Keys match in any letter case and the unknown key x is ignored. A missing multi_value leaves
  // its optional empty, and the largest uint64 is read exactly.
  ASSERT_TRUE(json::Unmarshal(
      R"({"FIELDS":[{"Name":"n"}],"Sort_Order":-5,"id":18446744073709551615,"x":1})", o));
  ASSERT_TRUE(o.Fields);
  EXPECT_EQ((*o.Fields)[0].Name, "n");
  EXPECT_FALSE((*o.Fields)[0].Multi);
  EXPECT_EQ(o.Sort, -5);
  EXPECT_EQ(o.Id, 18446744073709551615ull);

  struct Bad {
    const char* body;
  } bad[] = {{R"({"sort_order":200})"},
             {R"({"sort_order":1.5})"},
             {R"({"id":-1})"},
             {R"({"fields":{}})"},
             {R"({"fields":[{"name":5}]})"},
             {R"({"id":"1"})"},
             {R"([1,)"}};
  for (const auto& b : bad) {
    Outer x;
    auto st = json::Unmarshal(b.body, x);
    EXPECT_FALSE(st) << b.body;
  }
  Outer n;
  n.Fields.emplace();
  // null is accepted for a number and empties an engaged optional.
  ASSERT_TRUE(json::Unmarshal(R"({"fields":null,"id":null})", n));
  EXPECT_FALSE(n.Fields);
}

}  // namespace
}  // namespace tools
