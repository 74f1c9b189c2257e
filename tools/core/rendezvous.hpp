#pragma once
// A hand-over point without room: Send waits until a receiver has taken the
// value. Both sides give up when their Context ends or the rendezvous closes.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "tools/core/context.hpp"

namespace tools {

template <class T>
class Rendezvous {
 public:
  // True when the receiver took the value; false when ctx ended or the
  // rendezvous was closed first (the value is then dropped).
  bool Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    // Wait for the slot to be free (another sender may be mid-hand-over).
    if (!ctx.Wait(cv_, lock, [&] { return closed_ || !slot_; }) || closed_) return false;
    slot_.emplace(std::move(value));
    const auto ticket = ++sent_;
    cv_.notify_all();
    ctx.Wait(cv_, lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Not taken: withdraw the value so no receiver sees it later.
    if (slot_ && sent_ == ticket) {
      slot_.reset();
      --sent_;
      cv_.notify_all();
    }
    return false;
  }

  // The next value; empty when ctx ended or the rendezvous was closed.
  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return closed_ || slot_.has_value(); }) || !slot_)
      return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  // Wakes every waiter; later sends fail and receives return empty.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  unsigned long long sent_ = 0;
  unsigned long long taken_ = 0;
  bool closed_ = false;
};

}  // namespace tools
