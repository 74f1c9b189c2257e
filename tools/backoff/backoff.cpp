/*
 * Implements the logistic retry delay. NextWait turns the attempt count into whole seconds.
 * BackoffRetry reads that wait, counts the attempt, logs the wait and then spends it through the
 * injected wait function or else the context's own sleep. NewSigmoidBackoff builds the policy from
 * a nanosecond ceiling, sets the standard log as a non-owning default and then applies the options
 * in order, so a later option replaces what an earlier one set. DurationText formats a seconds
 * count for the log line.
 */
#include "tools/backoff/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tools/core/duration.hpp"

namespace tools {

sigmoidBackoff::sigmoidBackoff(double max_timeout_seconds) : maxTimeout(max_timeout_seconds) {}

std::chrono::seconds sigmoidBackoff::NextWait() const {
  // With a 15 s ceiling, attempt 0 gives 15/(e^7.5 + 1) + 1 ≈ 1.008, so 1 s. Attempt 15 gives 15/2
  // + 1 = 8.5, so 8 s. Far out the quotient nears the ceiling, and the cast truncates toward zero.
  const double t = maxTimeout / (std::pow(std::numbers::e, -c1 * (attempts - c2)) + 1) + 1;
  return std::chrono::seconds(static_cast<std::int64_t>(t));
}

Status sigmoidBackoff::BackoffRetry(const Context& ctx) {
  // The wait is read before attempts grows, so the first call uses attempt 0, and a call cut short
  // still advances the count.
  const std::chrono::seconds w = NextWait();
  attempts += 1;
  if (logger) logger->InfofWithCtx(ctx, "Retrying in {}\n", DurationText(w));
  const bool full = wait ? wait(ctx, w) : ctx.SleepFor(w);
  // A wait cut short while the context reports no error is treated like a full wait and returns
  // success.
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
  // For 1500 ms this is 1 whole second plus 500000000 ns / 1e9, giving 1.5.
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
  auto b = std::make_unique<sigmoidBackoff>(seconds);
  b->logger = logging::NonOwning(logging::StdLog());
  for (const auto& opt : options) {
    // Empty options are skipped. The rest run in list order on the finished object.
    if (opt) opt(*b);
  }
  return b;
}

BackoffOption BackoffWithLogger(const logging::Logger& logger) {
  // Not owned: the caller's logger outlives the backoff.
  return [handle = logging::NonOwning(logger)](sigmoidBackoff& b) { b.logger = handle; };
}

BackoffOption BackoffWithLogger(std::shared_ptr<const logging::Logger> logger) {
  return [logger = std::move(logger)](sigmoidBackoff& b) { b.logger = logger; };
}

BackoffOption BackoffWithWait(BackoffWaitFunc wait) {
  return [wait = std::move(wait)](sigmoidBackoff& b) { b.wait = wait; };
}

std::string DurationText(std::chrono::seconds d) {
  // Waits that long never happen; clamping keeps the conversion defined.
  using ns = std::chrono::nanoseconds;
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(ns::max());
  return FormatDuration(std::chrono::duration_cast<ns>(std::clamp(d, -kMax, kMax)));
}

}  // namespace tools
