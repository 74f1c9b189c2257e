#pragma once
// Tracing: a tracer provider with the service's resource, spans with random
// identifiers, W3C trace-context ("traceparent") and baggage propagation, and
// the HTTP middleware that opens one server span per request.
//
// Spans are kept in the tools::Context (tools/core/trace.hpp) where the log
// formatter and the error bodies read the trace identifier. Nothing is
// exported: spans only give identifiers and propagate.
//
// Without InitTracer the process-wide provider is a no-op one: Start returns
// the context unchanged (a propagated parent stays visible), so such a
// program's own requests carry no trace identifier of their own.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/trace.hpp"
#include "tools/http/request_context.hpp"

namespace tools::tracing {

inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.17.0";
inline constexpr std::string_view kTraceparentHeader = "traceparent";
inline constexpr std::string_view kBaggageHeader = "baggage";

struct Attribute {
  std::string key;
  std::string value;
};

struct Resource {
  std::string schema_url;
  std::vector<Attribute> attributes;  // in key order
  std::string Get(std::string_view key) const;
};

// The default resource (SDK name and language) merged with service.name and
// service.version, under the 1.17.0 semantic-convention schema.
Resource NewResource(std::string_view service_name, std::string_view service_version);

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

class Span {
 public:
  Span(SpanContext sc, SpanContext parent, SpanKind kind);
  const SpanContext& Context() const { return sc_; }
  const SpanContext& Parent() const { return parent_; }
  SpanKind Kind() const { return kind_; }
  void SetAttribute(std::string key, std::string value);
  std::optional<std::string> Attribute(std::string_view key) const;
  // Records an HTTP status ("http.status_code"); 5xx marks the span failed.
  void SetHTTPStatus(int status);
  bool Failed() const;
  void End();
  bool Ended() const { return ended_.load(); }

 private:
  SpanContext sc_;
  SpanContext parent_;
  SpanKind kind_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> attrs_;
  bool failed_ = false;
  std::atomic<bool> ended_{false};
};

class TracerProvider;

class Tracer {
 public:
  // Starts a span as a child of the span in ctx (a new trace when there is
  // none) and returns the context holding it. A no-op tracer returns ctx and
  // no span.
  std::pair<tools::Context, std::shared_ptr<Span>> Start(const tools::Context& ctx,
                                                         std::string name,
                                                         SpanKind kind = SpanKind::kInternal) const;
  const std::string& Name() const { return name_; }
  static Tracer NoOp(std::string name) { return Tracer(nullptr, std::move(name)); }

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<const TracerProvider> provider, std::string name)
      : provider_(std::move(provider)), name_(std::move(name)) {}
  std::shared_ptr<const TracerProvider> provider_;  // null: no-op
  std::string name_;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  explicit TracerProvider(Resource resource) : resource_(std::move(resource)) {}
  Tracer GetTracer(std::string name) const { return Tracer(shared_from_this(), std::move(name)); }
  const Resource& GetResource() const { return resource_; }

 private:
  Resource resource_;
};

// The process-wide provider; null until SetTracerProvider.
std::shared_ptr<const TracerProvider> GetTracerProvider();
void SetTracerProvider(std::shared_ptr<const TracerProvider> provider);
// A tracer of the process-wide provider (a no-op tracer when none is set).
Tracer GetTracer(std::string name);

// Installs a provider with NewResource(service_name, service_version) as the
// process-wide one.
void InitTracer(std::string_view service_name, std::string_view service_version);

// Random identifiers, never all zero.
std::array<std::uint8_t, 16> NewTraceID();
std::array<std::uint8_t, 8> NewSpanID();

// ---- propagation -------------------------------------------------------

// Parses a traceparent value; empty for any invalid form (wrong length or
// separators, non-lower-case hex, version ff, all-zero trace or span id).
std::optional<SpanContext> ParseTraceparent(std::string_view value);
std::string FormatTraceparent(const SpanContext& sc);

// Baggage entries (key -> value, values percent-decoded).
using Baggage = std::map<std::string, std::string, std::less<>>;
inline constexpr std::string_view kBaggageContextKey = "tools.trace.baggage";
Baggage ParseBaggage(std::string_view value);
std::string FormatBaggage(const Baggage& b);
tools::Context ContextWithBaggage(const tools::Context& ctx, Baggage b);
const Baggage* BaggageFromContext(const tools::Context& ctx);

using HeaderGetter = std::function<std::optional<std::string>(std::string_view name)>;
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

// The context with the remote span and baggage of the carrier. A carrier
// without a valid traceparent leaves the span of ctx in place.
tools::Context Extract(const tools::Context& ctx, const HeaderGetter& get);
tools::Context Extract(const tools::Context& ctx, const http::Headers& headers);
// Writes "traceparent" (when ctx holds a valid span) and "baggage" (when ctx
// holds any) into the carrier.
void Inject(const tools::Context& ctx, const HeaderSetter& set);
void Inject(const tools::Context& ctx, std::map<std::string, std::string>& carrier);
void Inject(const tools::Context& ctx, http::Headers& headers);

// ---- HTTP middleware -----------------------------------------------------

// Per request: extracts the trace context and baggage from the request
// headers, starts a server span named after the matched route ("HTTP <METHOD>
// route not found" when none matched) as a child of the extracted context or,
// without one, of the span in the request's base context, puts it into the
// request's Context, runs the chain and records the status on the span.
http::HandlerFunc Middleware(std::string server_name);

// The server span of a request (set by Middleware), or null.
std::shared_ptr<Span> ServerSpan(const http::RequestContext& c);
inline constexpr std::string_view kServerSpanKey = "tools.tracing.server_span";

}  // namespace tools::tracing
