#pragma once
// The span carried by a Context: the trace identifier that log lines and
// error bodies show, set by the tracing layer.

#include <array>
#include <cstdint>
#include <string>

#include "tools/core/context.hpp"

namespace tools {

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::uint8_t flags = 0;
  std::string name;

  bool Valid() const;
};

inline constexpr std::string_view kSpanContextKey = "tools.trace.span";

// The context with span attached (replacing any span of the parent).
Context ContextWithSpan(const Context& ctx, SpanContext span);
// The span held by ctx, or null.
const SpanContext* SpanFromContext(const Context& ctx);
// 32 lower-case hexadecimal digits of the trace identifier of ctx's span;
// 32 zeros when ctx holds none.
std::string TraceIdHex(const Context& ctx);
std::string ToHex(const std::uint8_t* bytes, std::size_t n);

}  // namespace tools
