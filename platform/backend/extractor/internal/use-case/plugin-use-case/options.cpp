/*
 * Builds Options by running each option callback in turn on one struct, so a later WithLogger
 * replaces an earlier one.
 */
#include "platform/backend/extractor/internal/use-case/plugin-use-case/options.hpp"

namespace extractor::plugin_use_case {

Option WithLogger(std::shared_ptr<const tools::logging::Logger> logger) {
  // The lambda keeps its own pointer and copies it on each call, so one option can be applied to
  // many Options.
  return [l = std::move(logger)](Options& o) { o.logger = l; };
}

Options ApplyOptions(const std::vector<Option>& options) {
  Options opts;
  for (const auto& o : options) {
    if (o) o(opts);
  }
  return opts;
}

}  // namespace extractor::plugin_use_case
