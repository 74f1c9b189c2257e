#pragma once
// The time bound of one dependency report: set once where the request
// begins, it covers the walk, the tree, the masks and the answer's writing.
// Every phase reads it from the context it is given.

#include <chrono>
#include <cstddef>
#include <utility>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace depsvc::dependencies_service {

// The parent context, ended at the walk's time bound too (none when zero);
// the bound travels with it for stoppedBy to name.
std::pair<tools::Context, tools::CancelFunc> withWalkBound(const tools::Context& parent,
                                                           std::chrono::nanoseconds bound);

// err, saying that the walk stopped at its time bound when ctx ended by a
// deadline (its own or its caller's) under a bound set by withWalkBound; a
// walk ended by its caller leaving does not say so.
tools::Error stoppedBy(const tools::Context& ctx, tools::Error err);

// A long loop of the walk or the report looks at its context every so many
// steps: often enough that a walk past its time bound stops within a small
// part of a second, rarely enough to cost nothing.
class StopCheck {
 public:
  explicit StopCheck(const tools::Context& ctx) : ctx_(&ctx) {}
  // Set once the context ended a loop.
  bool stopped = false;

  tools::Status Step() {
    if (++steps_ % 1024 != 0 || !ctx_->Done()) return {};
    stopped = true;
    return tools::Fail(ctx_->Err().value_or(tools::Error("walk ended")));
  }

 private:
  const tools::Context* ctx_;
  std::size_t steps_ = 0;
};

}  // namespace depsvc::dependencies_service
