#pragma once
// The metrics endpoint: the CPU and memory use of the program's own process;
// failures go through the extractors' rest service.

#include "tools/program/metrics/metrics.hpp"

namespace extractor::metrics {

using tools::program::metrics::Handler;
using tools::program::metrics::NewHandler;
using tools::program::metrics::ResponseMetrics;

}  // namespace extractor::metrics
