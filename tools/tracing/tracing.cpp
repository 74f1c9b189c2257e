/*
 * Implements tracing: resource attributes, random trace and span identifiers, spans, and a
 * process-wide tracer provider. It also reads and writes the traceparent and baggage headers and
 * supplies an HTTP middleware. Extract turns incoming headers into context values, and
 * Tracer::Start then makes a child of any valid span context found there. Inject writes those
 * context values back out as headers. The middleware chains these steps for each request and
 * records the final status on the span.
 */
#include "tools/tracing/tracing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "tools/core/ascii.hpp"
#include "tools/core/query_escape.hpp"

namespace tools::tracing {

// ---- resource --------------------------------------------------------------------

std::string Resource::Get(std::string_view key) const {
  // The first attribute with the key wins. A missing key and an empty value both give an empty
  // string.
  for (const auto& a : attributes) {
    if (a.key == key) return a.value;
  }
  return "";
}

// The map orders the attributes by key, and its assignments override the default service name. The
// service version is always present, even when empty.
Resource NewResource(std::string_view service_name, std::string_view service_version) {
  // The default resource, then the service's own attributes over it.
  std::map<std::string, std::string> attrs{
      {"service.name", "unknown_service"},
      {"telemetry.sdk.language", "cpp"},
      {"telemetry.sdk.name", "tools-tracing"},
  };
  attrs["service.name"] = std::string(service_name);
  attrs["service.version"] = std::string(service_version);
  Resource r;
  r.schema_url = std::string(kSchemaURL);
  for (auto& [k, v] : attrs) r.attributes.push_back({k, v});
  return r;
}

// ---- identifiers ------------------------------------------------------------------

namespace {
// Each thread seeds its own generator once from four random_device draws. Threads share no
// generator state, so no lock is needed.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return rng;
}

// Each 64-bit draw fills eight bytes, lowest byte first, so N=16 takes two draws. The id is
// redrawn until some byte is nonzero, so an all-zero id is never returned.
template <std::size_t N>
std::array<std::uint8_t, N> RandomID() {
  std::array<std::uint8_t, N> id{};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = Rng()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        id[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  } while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }));
  return id;
}
}  // namespace

std::array<std::uint8_t, 16> NewTraceID() {
  return RandomID<16>();
}
std::array<std::uint8_t, 8> NewSpanID() {
  return RandomID<8>();
}

// ---- spans -------------------------------------------------------------------------

Span::Span(SpanContext sc, SpanContext parent, SpanKind kind)
    : sc_(std::move(sc)), parent_(std::move(parent)), kind_(kind) {}

void Span::SetAttribute(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  attrs_.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> Span::Attribute(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = attrs_.find(key);
  if (it == attrs_.end()) return std::nullopt;
  return it->second;
}

// SetAttribute takes the lock itself, so this lock is taken only after it returns. A status of 500
// or more marks the span failed, and a later lower status never clears that.
void Span::SetHTTPStatus(int status) {
  SetAttribute("http.status_code", std::to_string(status));
  std::lock_guard lock(mu_);
  if (status >= 500) failed_ = true;
}

bool Span::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void Span::End() {
  ended_ = true;
}

std::pair<tools::Context, std::shared_ptr<Span>> Tracer::Start(const tools::Context& ctx,
                                                               std::string name,
                                                               SpanKind kind) const {
  // With no provider set, the context is returned unchanged and the span is null. Callers must
  // check for null before using the span.
  if (!provider_) return {ctx, nullptr};
  SpanContext parent;
  // Only a valid span context in ctx becomes the parent; otherwise the span starts a new trace.
  if (const SpanContext* p = SpanFromContext(ctx); p != nullptr && p->Valid()) parent = *p;
  SpanContext sc;
  if (parent.Valid()) {
    sc.trace_id = parent.trace_id;
    sc.flags = parent.flags;  // parent-based sampling
  } else {
    sc.trace_id = NewTraceID();
    sc.flags = 0x01;  // a root is always sampled
  }
  sc.span_id = NewSpanID();
  sc.name = std::move(name);
  auto span = std::make_shared<Span>(sc, parent, kind);
  // The returned context carries the new span context, so spans started from it share its trace
  // id. The Span object itself is returned separately.
  return {ContextWithSpan(ctx, std::move(sc)), std::move(span)};
}

namespace {
std::mutex g_provider_mu;
std::shared_ptr<const TracerProvider> g_provider;
}  // namespace

// A copy of the shared pointer is returned, so a provider replaced later stays alive for whoever
// holds it.
std::shared_ptr<const TracerProvider> GetTracerProvider() {
  std::lock_guard lock(g_provider_mu);
  return g_provider;
}

void SetTracerProvider(std::shared_ptr<const TracerProvider> provider) {
  std::lock_guard lock(g_provider_mu);
  g_provider = std::move(provider);
}

Tracer GetTracer(std::string name) {
  auto p = GetTracerProvider();
  if (!p) return Tracer::NoOp(std::move(name));
  return p->GetTracer(std::move(name));
}

void InitTracer(std::string_view service_name, std::string_view service_version) {
  SetTracerProvider(
      std::make_shared<const TracerProvider>(NewResource(service_name, service_version)));
}

// ---- traceparent -------------------------------------------------------------------

namespace {
// Accepts exactly 2N lower-case hex digits. For example, "0a" gives 0x0a, but "0A" is refused.
template <std::size_t N>
bool ParseHex(std::string_view s, std::array<std::uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    // Upper case is not allowed.
    int hi = HexDigit(s[2 * i], HexLetters::kLowerOnly);
    int lo = HexDigit(s[2 * i + 1], HexLetters::kLowerOnly);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}
}  // namespace

// Fixed offsets: version at 0–1, trace id at 3–34, span id at 36–51 and flags at 53–54, with
// dashes at 2, 35 and 52. This makes 55 characters in all, and version ff is refused.
std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  // version "-" trace-id "-" parent-id "-" flags, all lower-case hex.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  std::array<std::uint8_t, 1> version{};
  std::array<std::uint8_t, 1> flags{};
  SpanContext sc;
  if (!ParseHex(v.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  if (!ParseHex(v.substr(3, 32), sc.trace_id) || !ParseHex(v.substr(36, 16), sc.span_id) ||
      !ParseHex(v.substr(53, 2), flags)) {
    return std::nullopt;
  }
  // Version 00 has exactly these fields; later versions may append "-..." fields.
  if (v.size() > 55 && (version[0] == 0 || v[55] != '-')) return std::nullopt;
  if (!sc.Valid()) return std::nullopt;
  // Flags "03" become 0x01.
  sc.flags = flags[0] & 0x01;  // only the sampled flag is defined
  return sc;
}

// Always writes version 00 and only the sampled bit, whatever version was parsed.
std::string FormatTraceparent(const SpanContext& sc) {
  return fmt::format("00-{}-{}-{:02x}", ToHex(sc.trace_id.data(), sc.trace_id.size()),
                     ToHex(sc.span_id.data(), sc.span_id.size()), sc.flags & 0x01);
}

// ---- baggage -----------------------------------------------------------------------

namespace {
// Only spaces and tabs count as optional white space.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A token character is printable ASCII other than the listed separators.
bool TokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// Printable ASCII other than quote, comma, semicolon, backslash and percent is kept as it is.
// Every other byte becomes "%XX" in upper case, so "a b" becomes "a%20b".
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool plain = c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}
}  // namespace

// Members are split at commas, and anything after ';' is dropped. A member with no '=', an empty
// or non-token key, or a bad escape empties the whole result, and so does an empty member from
// ",," or a trailing comma. A repeated key keeps its last value, so "k=v;p, j = a%20b" gives j="a
// b" and k="v".
Baggage ParseBaggage(std::string_view value) {
  // A malformed member makes the whole header invalid, as W3C baggage asks.
  Baggage out;
  if (TrimOWS(value).empty()) return out;
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view member = value.substr(0, comma);
    std::string_view kv = member.substr(0, member.find(';'));  // properties are dropped
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view key = TrimOWS(kv.substr(0, eq));
    std::string_view val = TrimOWS(kv.substr(eq + 1));
    if (key.empty() || !std::all_of(key.begin(), key.end(), TokenChar)) return {};
    auto decoded = PercentDecode(val, false, MalformedEscape::kRefuse);
    if (!decoded) return {};
    out.insert_or_assign(std::string(key), std::move(*decoded));
    if (comma == std::string_view::npos) break;
    value = value.substr(comma + 1);
  }
  return out;
}

// Keys are written as they are and only values are encoded, with members joined by commas in the
// Baggage's iteration order.
std::string FormatBaggage(const Baggage& b) {
  std::string out;
  for (const auto& [k, v] : b) {
    if (!out.empty()) out.push_back(',');
    out.append(k).push_back('=');
    out.append(PercentEncode(v));
  }
  return out;
}

tools::Context ContextWithBaggage(const tools::Context& ctx, Baggage b) {
  return ctx.WithValue(std::string(kBaggageContextKey), std::move(b));
}

const Baggage* BaggageFromContext(const tools::Context& ctx) {
  return ctx.ValueAs<Baggage>(kBaggageContextKey);
}

// ---- propagation -------------------------------------------------------------------

tools::Context Extract(const tools::Context& ctx, const HeaderGetter& get) {
  // An absent or malformed header leaves ctx as it is. A parsed parent is named "remote", and
  // empty baggage is not stored.
  tools::Context out = ctx;
  if (auto tp = get(kTraceparentHeader)) {
    if (auto sc = ParseTraceparent(*tp)) {
      sc->name = "remote";
      out = ContextWithSpan(out, std::move(*sc));
    }
  }
  if (auto bg = get(kBaggageHeader)) {
    Baggage b = ParseBaggage(*bg);
    if (!b.empty()) out = ContextWithBaggage(out, std::move(b));
  }
  return out;
}

tools::Context Extract(const tools::Context& ctx, const http::Headers& headers) {
  return Extract(ctx, [&](std::string_view name) { return headers.Find(name); });
}

// A header is set only when the context holds a valid span context or non-empty baggage.
void Inject(const tools::Context& ctx, const HeaderSetter& set) {
  if (const SpanContext* sc = SpanFromContext(ctx); sc != nullptr && sc->Valid()) {
    set(kTraceparentHeader, FormatTraceparent(*sc));
  }
  if (const Baggage* b = BaggageFromContext(ctx); b != nullptr && !b->empty()) {
    set(kBaggageHeader, FormatBaggage(*b));
  }
}

void Inject(const tools::Context& ctx, std::map<std::string, std::string>& carrier) {
  Inject(ctx, [&](std::string_view k, std::string_view v) {
    // A key already in the carrier is overwritten.
    carrier.insert_or_assign(std::string(k), std::string(v));
  });
}

void Inject(const tools::Context& ctx, http::Headers& headers) {
  Inject(ctx, [&](std::string_view k, std::string_view v) { headers.Set(k, v); });
}

// ---- middleware --------------------------------------------------------------------

http::HandlerFunc Middleware(std::string server_name) {
  // The span is named after the matched route pattern, or "HTTP <method> route not found" when no
  // route matched. It is stored in the context so ServerSpan can find it for the rest of the
  // chain.
  return [server_name = std::move(server_name)](http::RequestContext& c) {
    tools::Context parent = Extract(c.Ctx(), c.Req().headers);
    std::string name =
        c.FullPath().empty() ? fmt::format("HTTP {} route not found", c.Method()) : c.FullPath();
    auto [ctx, span] =
        GetTracer("tools/tracing/http").Start(parent, std::move(name), SpanKind::kServer);
    if (span) {
      span->SetAttribute("http.method", c.Method());
      span->SetAttribute("http.server_name", server_name);
      if (!c.FullPath().empty()) span->SetAttribute("http.route", c.FullPath());
      ctx = ctx.WithValue(std::string(kServerSpanKey), span);
    }
    c.SetCtx(std::move(ctx));
    c.Next();
    if (span) {
      // The status is recorded only after the rest of the chain has run, so a 5xx set anywhere in
      // the chain marks the span failed.
      span->SetHTTPStatus(c.StatusCode());
      span->End();
    }
  };
}

// Null when the middleware did not run or no provider was set.
std::shared_ptr<Span> ServerSpan(const http::RequestContext& c) {
  const auto* p = c.Ctx().ValueAs<std::shared_ptr<Span>>(kServerSpanKey);
  return p ? *p : nullptr;
}

}  // namespace tools::tracing
