/*
 * Checks that HeadersCarrier reads only text values, replaces values on Set, lists every key, and
 * carries a trace context through inject and extract over a header table.
 */
#include "tools/rabbitmq/middlewares/headers_carrier.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tools/core/trace.hpp"
#include "tools/tracing/tracing.hpp"

namespace tools::rabbitmq::middlewares {
namespace {

TEST(HeadersCarrier, GetReturnsTextsOnly) {
  Table t{{"text", std::string("v")},
          {"number", std::int64_t{7}},
          {"bytes", Bytes{"raw"}},
          {"flag", true}};
  HeadersCarrier c(t);
  EXPECT_EQ(c.Get("text"), "v");
  // Integers, byte strings and booleans all read as empty text, the same as a missing key.
  EXPECT_EQ(c.Get("number"), "");
  EXPECT_EQ(c.Get("bytes"), "");
  EXPECT_EQ(c.Get("flag"), "");
  EXPECT_EQ(c.Get("missing"), "");
}

TEST(HeadersCarrier, SetReplacesAndKeysListsAll) {
  Table empty;
  EXPECT_TRUE(HeadersCarrier(empty).Keys().empty());

  Table t{{"a", std::int64_t{1}}};
  HeadersCarrier c(t);
  c.Set("a", "x");
  c.Set("b", "y");
  // Set replaced the integer under "a" with a text.
  EXPECT_EQ(std::get<std::string>(t.at("a")), "x");
  auto keys = c.Keys();
  // Sorted first so the check does not depend on the order Keys returns.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

TEST(HeadersCarrier, CarriesTraceContextBothWays) {
  SpanContext span;
  // Byte 15 is the last of the 16 trace id bytes and byte 7 the last of the 8 span id bytes, so
  // they become the final hex digits 01 and 02 below.
  span.trace_id[15] = 1;
  span.span_id[7] = 2;
  span.flags = 1;
  Table t;
  HeadersCarrier c(t);
  tracing::Inject(
      ContextWithSpan(Context::Background(), span),
      [&](std::string_view k, std::string_view v) { c.Set(std::string(k), std::string(v)); });
  // The W3C traceparent layout: version, trace id, span id and flags, separated by dashes.
  EXPECT_EQ(c.Get("traceparent"), "00-00000000000000000000000000000001-0000000000000002-01");
  Context back = tracing::Extract(Context::Background(),
                                  [&](std::string_view k) -> std::optional<std::string> {
                                    std::string v = c.Get(std::string(k));
                                    // Empty text maps to absent, so Extract treats a missing
                                    // header as missing.
                                    if (v.empty()) return std::nullopt;
                                    return v;
                                  });
  EXPECT_EQ(TraceIdHex(back), "00000000000000000000000000000001");
}

}  // namespace
}  // namespace tools::rabbitmq::middlewares
