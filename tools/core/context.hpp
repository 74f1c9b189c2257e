#pragma once
// Context: cancellation, deadline and request-scoped values for one operation.
//
// A Context is a cheap, copyable handle. Deriving a context (WithCancel,
// WithTimeout, WithValue) never changes the parent; cancelling a parent ends
// every context derived from it. Every blocking call in the system takes a
// Context and returns promptly once it ends.

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "tools/core/error.hpp"

namespace tools {

// Payload of the errors that report why a context ended.
struct ContextError {
  enum class Kind { kCanceled, kDeadlineExceeded };
  Kind kind;
};

inline constexpr std::string_view kContextCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineExceededText = "context deadline exceeded";

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, has no values.
  Context();
  static Context Background() { return Context(); }

  // True once the context has been cancelled or its deadline has passed.
  bool Done() const;
  // Why the context ended; empty while it is live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // A token that is stop-requested when the context ends. A background
  // context's token can never be stopped.
  std::stop_token StopToken() const;

  // The value stored under key by this context or the nearest ancestor.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  Context WithValue(std::string key, std::any value) const;
  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  // Sleeps for d; returns true after the full time, false when the context
  // ended first.
  bool SleepFor(Clock::duration d) const;

  // Waits on cv until pred holds (true) or the context ends (false, unless
  // pred holds by then). The lock must be held on entry.
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, StopToken(), std::move(pred));
  }

 private:
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::ContextNode> node_;
};

// Cancels the context when the scope ends, as callers of WithCancel usually want.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc f) : f_(std::move(f)) {}
  ~CancelOnExit() {
    if (f_) f_();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace tools
