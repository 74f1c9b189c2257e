#pragma once
// The options both extractors' use cases take.

#include <functional>
#include <memory>
#include <vector>

#include "tools/logging/logger.hpp"

namespace extractor::plugin_use_case {

struct Options {
  // Where the use case logs its failures; each extractor picks its default
  // when not set.
  std::shared_ptr<const tools::logging::Logger> logger;
};
using Option = std::function<void(Options&)>;
Option WithLogger(std::shared_ptr<const tools::logging::Logger> logger);

// The options with every given one applied in order (empty ones skipped).
Options ApplyOptions(const std::vector<Option>& options);

}  // namespace extractor::plugin_use_case
