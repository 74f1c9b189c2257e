#pragma once
// The retry-delay policy of every retry loop: the n-th wait grows along a
// logistic curve from one second to the ceiling,
// whole seconds of max / (1 + e^(-0.5 (n - 15))) + 1.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/logger.hpp"

namespace tools {

class Backoff {
 public:
  virtual ~Backoff() = default;
  // Waits once. Fails only when ctx ends first, with its error wrapped.
  virtual Status BackoffRetry(const Context& ctx) = 0;
};

// Waits d or until ctx ends; true after the full wait.
using BackoffWaitFunc = std::function<bool(const Context& ctx, std::chrono::seconds d)>;

class sigmoidBackoff final : public Backoff {
 public:
  sigmoidBackoff(double max_timeout_seconds);

  Status BackoffRetry(const Context& ctx) override;

  // The wait of the next call, from the attempts made so far.
  std::chrono::seconds NextWait() const;

  double attempts = 0;
  double maxTimeout = 0;
  double c1 = 0.5;
  double c2 = 15;
  // Receives the "Retrying in" line; may be empty.
  std::shared_ptr<const logging::Logger> logger;
  // How the wait is spent (a timer on the context unless replaced).
  BackoffWaitFunc wait;
};

using BackoffOption = std::function<void(sigmoidBackoff&)>;

// A backoff with the given ceiling (fractions of a second count), logging
// to the standard log unless an option says otherwise.
template <class... Opts>
std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds max, Opts&&... options);
std::unique_ptr<sigmoidBackoff> NewSigmoidBackoff(std::chrono::nanoseconds max,
                                                  const std::vector<BackoffOption>& options);

// Sets the logger of the "Retrying in" lines. The logger must outlive the
// backoff (the process-wide loggers do).
BackoffOption BackoffWithLogger(const logging::Logger& logger);
BackoffOption BackoffWithLogger(const logging::Logger&& logger) = delete;
BackoffOption BackoffWithLogger(std::shared_ptr<const logging::Logger> logger);
// Replaces how the waits are spent (tests count them instead of sleeping).
BackoffOption BackoffWithWait(BackoffWaitFunc wait);

// A whole-second duration as text: 1s, 15s, 1m0s, 1h2m3s.
std::string DurationText(std::chrono::seconds d);

template <class... Opts>
std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds max, Opts&&... options) {
  return NewSigmoidBackoff(
      max, std::vector<BackoffOption>{BackoffOption(std::forward<Opts>(options))...});
}

}  // namespace tools
