/*
 * Tests the tracing layer: traceparent and baggage parsing, root and no-op tracers, inject and
 * extract round trips, and the server-span middleware served in process. The middleware fixture
 * installs a process-wide provider, opens a root span "Run" and passes its context as each
 * request's base context, so request spans are expected either under that root or under a valid
 * incoming traceparent. Tests that call InitTracer reset the provider to null at the end, so later
 * tests start from a no-op provider.
 */
#include "tools/tracing/tracing.hpp"

#include <gtest/gtest.h>

#include "tools/http/router.hpp"
#include "tools/testing/in-process-http/in_process_http.hpp"

namespace tools::tracing {
namespace {

// Only the trace identifier is rendered; the span identifier is compared separately with ToHex
// over its 8 bytes.
std::string Hex(const SpanContext& sc) {
  return ToHex(sc.trace_id.data(), sc.trace_id.size());
}

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kParent = "00f067aa0ba902b7";

// A version-00 value is exactly 55 characters (2 + 1 + 32 + 1 + 16 + 1 + 2). So "too short" cuts
// one character, and a trailing "-x" is rejected for version 00. The same extra field is accepted
// under version 01.
TEST(TracingTraceparent, ParsesValidAndRejectsEveryInvalidKind) {
  const std::string valid = fmt::format("00-{}-{}-01", kTrace, kParent);
  struct Case {
    std::string name, value;
    bool ok;
  };
  // The bad-hex cases drop one digit before adding the bad character, so the length stays right
  // and only the hex check can reject them.
  const std::vector<Case> cases = {
      {"valid sampled", valid, true},
      {"valid unsampled", fmt::format("00-{}-{}-00", kTrace, kParent), true},
      {"future version with extra field", fmt::format("01-{}-{}-01-extra", kTrace, kParent), true},
      {"empty", "", false},
      {"too short", valid.substr(0, 54), false},
      {"too long for version 00", valid + "-x", false},
      {"trace id one digit short", fmt::format("00-{}-{}-01", kTrace.substr(1), kParent), false},
      {"bad hex in trace id", fmt::format("00-{}g-{}-01", kTrace.substr(1), kParent), false},
      {"upper-case hex", fmt::format("00-{}-{}-01", "4BF92F3577B34DA6A3CE929D0E0E4736", kParent),
       false},
      {"bad hex in span id", fmt::format("00-{}-{}z-01", kTrace, kParent.substr(1)), false},
      {"bad flags", fmt::format("00-{}-{}-0x", kTrace, kParent), false},
      {"version ff", fmt::format("ff-{}-{}-01", kTrace, kParent), false},
      {"all-zero trace id", fmt::format("00-{}-{}-01", std::string(32, '0'), kParent), false},
      {"all-zero span id", fmt::format("00-{}-{}-01", kTrace, std::string(16, '0')), false},
      {"wrong separators", fmt::format("00_{}_{}_01", kTrace, kParent), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto sc = ParseTraceparent(tc.value);
    EXPECT_EQ(sc.has_value(), tc.ok);
  }
  // The valid value must parse to the same identifiers and format back to the identical text.
  auto sc = ParseTraceparent(valid);
  ASSERT_TRUE(sc);
  EXPECT_EQ(Hex(*sc), kTrace);
  EXPECT_EQ(ToHex(sc->span_id.data(), 8), kParent);
  EXPECT_EQ(FormatTraceparent(*sc), valid);
}

TEST(TracingBaggage, RoundTripsAndRejectsMalformed) {
  // Spaces around key and value are trimmed, the ";prop=1" property is dropped and "%20" is
  // decoded. That gives three entries, with serverNode mapped to "DF 28".
  Baggage b = ParseBaggage("userId=alice, serverNode = DF%2028 ;prop=1,isProduction=false");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b["serverNode"], "DF 28");
  // The output is in key order, because Baggage is a sorted map, and the space is encoded again as
  // "%20".
  EXPECT_EQ(FormatBaggage(b), "isProduction=false,serverNode=DF%2028,userId=alice");
  // One malformed member (no "=", or a space inside a key) empties the whole result rather than
  // dropping only that member.
  EXPECT_TRUE(ParseBaggage("novalue").empty());
  EXPECT_TRUE(ParseBaggage("a=1,bad key=2").empty());
}

// The program's tracing: a root span "Run" in the base context and the
// middleware on the engine.
class TracingMiddleware : public ::testing::Test {
 protected:
  // Because run_ctx_ becomes each request's base context, any request without a valid traceparent
  // should get a server span that is a child of "Run".
  void SetUp() override {
    InitTracer("questdb-extractor", "1.1.0\n");
    auto [ctx, span] = GetTracer("cmd").Start(Context::Background(), "Run");
    ASSERT_TRUE(span);
    run_ctx_ = ctx;
    run_ = span;
    engine_ = http::NewEngine();
    engine_->Use(Middleware("questdb-extractor"));
    engine_->GET("/api/v1/info", [this](http::RequestContext& c) { Record(c); });
    engine_->NoRoute([this](http::RequestContext& c) {
      Record(c);
      c.String(404, "404 page not found");
    });
  }
  // Resets the process-wide provider so tests that run later see the no-op tracer.
  void TearDown() override { SetTracerProvider(nullptr); }

  // Called from inside both handlers. An ASSERT failure here returns only from this helper, and
  // the test then fails on the recorded fields.
  void Record(http::RequestContext& c) {
    const SpanContext* sc = SpanFromContext(c.Ctx());
    ASSERT_NE(sc, nullptr);
    seen_ = *sc;
    auto span = ServerSpan(c);
    ASSERT_TRUE(span);
    server_span_ = span;
    baggage_ = BaggageFromContext(c.Ctx()) ? *BaggageFromContext(c.Ctx()) : Baggage{};
  }

  // Every request carries baggage "k=v"; a traceparent header is added only when one is given.
  http::RecordedResponse Serve(std::string target, std::optional<std::string> traceparent,
                               std::string method = "GET") {
    http::Headers h;
    if (traceparent) h.Add("traceparent", *traceparent);
    h.Add("baggage", "k=v");
    return http::ServeForTest(*engine_,
                              {.method = method, .target = target, .headers = h, .ctx = run_ctx_});
  }

  Context run_ctx_;
  std::shared_ptr<Span> run_;
  std::shared_ptr<http::Engine> engine_;
  SpanContext seen_;
  std::shared_ptr<Span> server_span_;
  Baggage baggage_;
};

// Each missing or invalid header should fall back to the root trace: same trace id, parent is the
// "Run" span, span name is the matched route, and the status is recorded before the span ends.
TEST_F(TracingMiddleware, RequestsWithoutValidTraceContextShareTheRootTrace) {
  const std::string run_trace = Hex(run_->Context());
  const std::vector<std::optional<std::string>> headers = {
      std::nullopt,
      "",
      fmt::format("00-{}-{}-01", kTrace.substr(2), kParent),            // wrong length
      fmt::format("00-{}-{}-01", std::string(31, 'a') + "x", kParent),  // bad hex
      fmt::format("ff-{}-{}-01", kTrace, kParent),                      // version ff
      fmt::format("00-{}-{}-01", std::string(32, '0'), kParent),        // zero trace id
      fmt::format("00-{}-{}-01", kTrace, std::string(16, '0')),         // zero span id
  };
  std::set<std::string> span_ids;
  for (const auto& h : headers) {
    SCOPED_TRACE(h.value_or("<none>"));
    auto r = Serve("/api/v1/info", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Hex(seen_), run_trace);
    EXPECT_EQ(server_span_->Parent().span_id, run_->Context().span_id);
    EXPECT_EQ(seen_.name, "/api/v1/info");
    EXPECT_EQ(baggage_.at("k"), "v");
    span_ids.insert(ToHex(seen_.span_id.data(), 8));
    EXPECT_TRUE(server_span_->Ended());
    EXPECT_EQ(server_span_->Attribute("http.status_code"), "200");
  }
  // One distinct span id per header shows that each request gets a new span.
  EXPECT_EQ(span_ids.size(), headers.size());  // a fresh span per request
}

// The trace id and the parent span id come from the header. The server span gets a new span id,
// and the sampled flag 01 is carried over.
TEST_F(TracingMiddleware, ValidTraceparentContinuesThatTrace) {
  Serve("/api/v1/info", fmt::format("00-{}-{}-01", kTrace, kParent));
  EXPECT_EQ(Hex(seen_), kTrace);
  EXPECT_EQ(ToHex(server_span_->Parent().span_id.data(), 8), kParent);
  EXPECT_NE(ToHex(seen_.span_id.data(), 8), kParent);
  EXPECT_EQ(seen_.flags, 1);
}

// With no matching route the span name falls back to the method, and the NoRoute handler's 404 is
// recorded on the span.
TEST_F(TracingMiddleware, UnmatchedRouteSpanIsNamedAfterMethod) {
  auto r = Serve("/nowhere", std::nullopt, "POST");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(seen_.name, "HTTP POST route not found");
  EXPECT_EQ(server_span_->Attribute("http.status_code"), "404");
}

// Two root spans started from an empty context must get different trace ids. Once the provider is
// null, Start returns no span and a context whose trace id renders as 32 zeros.
TEST(TracingTracer, RootSpansGetFreshTracesAndNoOpKeepsContext) {
  InitTracer("svc", "v");
  auto [a, sa] = GetTracer("cmd").Start(Context::Background(), "Run");
  auto [b, sb] = GetTracer("cmd").Start(Context::Background(), "Run");
  ASSERT_TRUE(sa && sb);
  EXPECT_NE(Hex(sa->Context()), Hex(sb->Context()));
  EXPECT_TRUE(sa->Context().Valid());
  auto res = GetTracerProvider()->GetResource();
  EXPECT_EQ(res.Get("service.name"), "svc");
  EXPECT_EQ(res.Get("service.version"), "v");
  EXPECT_EQ(res.schema_url, "https://opentelemetry.io/schemas/1.17.0");

  SetTracerProvider(nullptr);
  auto [c, sc] = GetTracer("cmd").Start(Context::Background(), "Run");
  EXPECT_FALSE(sc);
  EXPECT_EQ(TraceIdHex(c), std::string(32, '0'));
}

TEST(TracingPropagation, InjectWritesCurrentSpanAndBaggage) {
  InitTracer("svc", "v");
  auto [ctx, span] = GetTracer("t").Start(Context::Background(), "op");
  // "x y" is stored decoded; Inject writes it percent-encoded as "x%20y".
  ctx = ContextWithBaggage(ctx, {{"a", "x y"}});
  std::map<std::string, std::string> carrier;
  Inject(ctx, carrier);
  EXPECT_EQ(carrier["traceparent"], FormatTraceparent(span->Context()));
  EXPECT_EQ(carrier["baggage"], "a=x%20y");
  // What was injected extracts to the same trace.
  Context back =
      Extract(Context::Background(), [&](std::string_view k) -> std::optional<std::string> {
        auto it = carrier.find(std::string(k));
        if (it == carrier.end()) return std::nullopt;
        return it->second;
      });
  EXPECT_EQ(TraceIdHex(back), Hex(span->Context()));
  EXPECT_EQ(BaggageFromContext(back)->at("a"), "x y");
  // A context with neither span nor baggage writes no keys at all.
  std::map<std::string, std::string> empty;
  Inject(Context::Background(), empty);
  EXPECT_TRUE(empty.empty());
  SetTracerProvider(nullptr);
}

}  // namespace
}  // namespace tools::tracing
