#pragma once
// The metrics endpoint: the CPU and memory use of the program's own process,
// answered by the extractors' handler; failures go through this program's
// rest service.

#include "platform/backend/extractor/api/http/metrics/metrics.hpp"

namespace depsvc::metrics {

using extractor::metrics::Handler;
using extractor::metrics::NewHandler;
using extractor::metrics::ResponseMetrics;

}  // namespace depsvc::metrics
