#pragma once
// Tracing set-up of the extractors: a provider carrying the program's name and
// version (nothing is exported) and the root span "Run" of the run command.

#include <functional>
#include <utility>

#include "tools/core/context.hpp"
#include "tools/tracing/tracing.hpp"

namespace extractor::tracer {

// The program's tracing resource: service.name and service.version over the defaults.
tools::tracing::Resource newResource();

// Installs the process-wide tracer provider; called once before the logger set-up.
void InitTracer();

// Starts span "Run" of tracer "cmd" on an empty context: its context and the
// function that ends it.
std::pair<tools::Context, std::function<void()>> StartRootSpan();

}  // namespace extractor::tracer
