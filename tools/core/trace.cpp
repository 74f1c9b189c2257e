/*
 * Attaches a SpanContext to a Context, reads it back, and renders identifiers as lower-case hex
 * for logs.
 */
#include "tools/core/trace.hpp"

#include <algorithm>

namespace tools {

// A span is valid only when both its trace and span identifiers have a nonzero byte.
bool SpanContext::Valid() const {
  auto nonzero = [](const auto& a) {
    return std::any_of(a.begin(), a.end(), [](auto b) { return b != 0; });
  };
  return nonzero(trace_id) && nonzero(span_id);
}

Context ContextWithSpan(const Context& ctx, SpanContext span) {
  return ctx.WithValue(std::string(kSpanContextKey), std::move(span));
}

const SpanContext* SpanFromContext(const Context& ctx) {
  return ctx.ValueAs<SpanContext>(kSpanContextKey);
}

std::string ToHex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits per byte, high nibble first: 0x0a becomes "0a".
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string TraceIdHex(const Context& ctx) {
  const SpanContext* span = SpanFromContext(ctx);
  if (span == nullptr) return std::string(32, '0');
  return ToHex(span->trace_id.data(), span->trace_id.size());
}

}  // namespace tools
