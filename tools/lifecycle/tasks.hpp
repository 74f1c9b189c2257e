#pragma once
// Tasks: short tasks on threads of their own, each owned until it is joined.
//
// For work that must not hold up its caller (a blocking system call that
// cannot be interrupted, a check whose answer nobody may wait for) but must
// not outlive its owner either. A finished task's thread is joined by the next
// Go; the destructor ends the context every task was given and joins them all,
// so it waits only as long as a task takes to notice its context (or to finish
// a call that cannot notice it).

#include <functional>
#include <memory>

#include "tools/core/context.hpp"

namespace tools::lifecycle {

class Tasks {
 public:
  Tasks();
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs task on a thread of its own, with a context that ends when the
  // Tasks is destroyed. An exception that task lets out is dropped.
  void Go(std::function<void(const Context&)> task);

  // Waits until every task started so far has ended (true) or ctx ends first
  // (false).
  bool WaitIdle(const Context& ctx);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tools::lifecycle
