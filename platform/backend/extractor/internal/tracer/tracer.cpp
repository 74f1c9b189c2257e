/*
 * Installs a process-wide tracer provider over a resource naming this program and its version, and
 * opens a root span whose ending is left to the caller through a returned function.
 */
#include "platform/backend/extractor/internal/tracer/tracer.hpp"

#include <memory>

#include "platform/backend/extractor/frame/config.hpp"
#include "tools/config/version.hpp"

namespace extractor::tracer {

tools::tracing::Resource newResource() {
  return tools::tracing::NewResource(frame::CurrentProgram().name, tools::GetVersion());
}

void InitTracer() {
  tools::tracing::SetTracerProvider(
      std::make_shared<const tools::tracing::TracerProvider>(newResource()));
}

std::pair<tools::Context, std::function<void()>> StartRootSpan() {
  auto [ctx, span] = tools::tracing::GetTracer("cmd").Start(tools::Context::Background(), "Run");
  // The closure keeps its own copy of span and does nothing when Start gave none.
  return {ctx, [span = span] {
            if (span) span->End();
          }};
}

}  // namespace extractor::tracer
