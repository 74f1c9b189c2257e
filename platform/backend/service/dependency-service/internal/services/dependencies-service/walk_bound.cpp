/*
 * Puts the walk's time bound on a context both as a deadline and as a value under kBoundKey.
 * stoppedBy reads that value back to name the bound in an error, but only when the context ended
 * by a deadline.
 */
#include "platform/backend/service/dependency-service/internal/services/dependencies-service/walk_bound.hpp"

#include <fmt/format.h>

#include <string>

namespace depsvc::dependencies_service {

namespace {
const std::string kBoundKey = "depsvc.dependencies_service.walk_bound";
}  // namespace

std::pair<tools::Context, tools::CancelFunc> withWalkBound(const tools::Context& parent,
                                                           std::chrono::nanoseconds bound) {
  const auto bounded = parent.WithValue(kBoundKey, bound);
  // A zero or negative bound sets no deadline but still gives a cancellable context that carries
  // the bound.
  if (bound.count() <= 0) return bounded.WithCancel();
  return bounded.WithTimeout(std::chrono::duration_cast<tools::Context::Clock::duration>(bound));
}

tools::Error stoppedBy(const tools::Context& ctx, tools::Error err) {
  const auto why = ctx.Err();
  const auto* kind = why ? why->As<tools::ContextError>() : nullptr;
  // A cancelled context, or one not ended, keeps err as it is.
  if (kind == nullptr || kind->kind != tools::ContextError::Kind::kDeadlineExceeded) return err;
  const auto* bound = ctx.ValueAs<std::chrono::nanoseconds>(kBoundKey);
  if (bound == nullptr) return err;
  // A bound of 2500ms reads as 2.5s.
  return err.Wrap(fmt::format("dependency walk stopped at its time bound of {}s",
                              std::chrono::duration<double>(*bound).count()));
}

}  // namespace depsvc::dependencies_service
