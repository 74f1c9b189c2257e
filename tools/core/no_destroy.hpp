#pragma once
// A process-wide object that tasks may still use while the process exits: built
// in place on first use (as a function's static) and never destroyed, so no
// exit handler tears it down under a thread that still runs.

#include <memory>
#include <utility>

namespace tools {

template <class T>
class NoDestroy {
 public:
  template <class... A>
  explicit NoDestroy(A&&... args) {
    std::construct_at(&value_, std::forward<A>(args)...);
  }
  ~NoDestroy() {}
  NoDestroy(const NoDestroy&) = delete;
  NoDestroy& operator=(const NoDestroy&) = delete;

  T& Get() { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace tools
