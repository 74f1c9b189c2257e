#include "tools/logging/system-logger/logger_slot.hpp"

#include <thread>

namespace tools::logging {

void LoggerSlot::Lock() const {
  // Held only for the copy of a handle: waiting tasks spin briefly.
  while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

std::shared_ptr<const SystemLogger> LoggerSlot::Load() const {
  Lock();
  std::shared_ptr<const SystemLogger> value = value_;
  Unlock();
  return value;
}

void LoggerSlot::Store(std::shared_ptr<const SystemLogger> value) {
  Lock();
  value_.swap(value);
  Unlock();
}

}  // namespace tools::logging
