#pragma once

#include <atomic>
#include <memory>

#include "tools/logging/system-logger/system_logger.hpp"

namespace tools::logging {

// A process-wide logger that is replaced while other tasks log through it:
// each reader takes either the old or the new value, whole. A small lock of
// its own (an atomic flag, held for a copy of the handle) orders a store
// after every load before it; the standard library's atomic shared_ptr of
// this compiler releases its lock after a load without that order.
class LoggerSlot {
 public:
  explicit LoggerSlot(std::shared_ptr<const SystemLogger> value = nullptr)
      : value_(std::move(value)) {}
  LoggerSlot(const LoggerSlot&) = delete;
  LoggerSlot& operator=(const LoggerSlot&) = delete;

  std::shared_ptr<const SystemLogger> Load() const;
  // The value it replaces is released after the lock, by the caller's task.
  void Store(std::shared_ptr<const SystemLogger> value);

 private:
  void Lock() const;
  void Unlock() const { busy_.clear(std::memory_order_release); }

  mutable std::atomic_flag busy_;
  std::shared_ptr<const SystemLogger> value_;  // guarded by busy_
};

}  // namespace tools::logging
