#include "tools/backoff/backoff.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

namespace tools {

sigmoidBackoff::sigmoidBackoff(double max_timeout_seconds) : maxTimeout(max_timeout_seconds) {}

std::chrono::seconds sigmoidBackoff::NextWait() const {
  const double t = maxTimeout / (std::pow(std::numbers::e, -c1 * (attempts - c2)) + 1) + 1;
  return std::chrono::seconds(static_cast<std::int64_t>(t));
}

Status sigmoidBackoff::BackoffRetry(const Context& ctx) {
  const std::chrono::seconds w = NextWait();
  attempts += 1;
  if (logger) logger->InfofWithCtx(ctx, "Retrying in {}\n", DurationText(w));
  const bool full = wait ? wait(ctx, w) : ctx.SleepFor(w);
  if (!full) {
    if (auto err = ctx.Err()) return Fail(*err, "tools sigmoidBackoff BackoffRetry Done failed");
  }
  return {};
}

std::unique_ptr<sigmoidBackoff> NewSigmoidBackoff(std::chrono::nanoseconds max,
                                                  const std::vector<BackoffOption>& options) {
  // Whole seconds plus the nanoseconds left over, so a fraction of a second counts.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(max);
  const auto rest = max - whole;
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
  auto b = std::make_unique<sigmoidBackoff>(seconds);
  b->logger = std::shared_ptr<const logging::Logger>(std::shared_ptr<void>(), &logging::StdLog());
  for (const auto& opt : options) {
    if (opt) opt(*b);
  }
  return b;
}

BackoffOption BackoffWithLogger(const logging::Logger& logger) {
  // Not owned: the caller's logger outlives the backoff.
  const logging::Logger* p = &logger;
  return [p](sigmoidBackoff& b) {
    b.logger = std::shared_ptr<const logging::Logger>(std::shared_ptr<void>(), p);
  };
}

BackoffOption BackoffWithLogger(std::shared_ptr<const logging::Logger> logger) {
  return [logger = std::move(logger)](sigmoidBackoff& b) { b.logger = logger; };
}

BackoffOption BackoffWithWait(BackoffWaitFunc wait) {
  return [wait = std::move(wait)](sigmoidBackoff& b) { b.wait = wait; };
}

std::string DurationText(std::chrono::seconds d) {
  long long s = d.count();
  if (s == 0) return "0s";
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  if (s < 60) return fmt::format("{}{}s", sign, s);
  if (s < 3600) return fmt::format("{}{}m{}s", sign, s / 60, s % 60);
  return fmt::format("{}{}h{}m{}s", sign, s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace tools
