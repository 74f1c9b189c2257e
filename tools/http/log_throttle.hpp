#pragma once
// At most one line a second about a failure that may repeat many times a
// second (an accept that finds no descriptor, a worker that cannot start):
// the log says the server is in trouble without being flooded by it.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tools::http {

class LogThrottle {
 public:
  // True when a line may be written now; the lines it refuses are counted and
  // reported with the next one (Skipped).
  bool Allow() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = last_ms_.load(std::memory_order_relaxed);
    if ((last != kNever && now - last < 1000) ||
        !last_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  // The lines refused since the last one allowed; resets the count.
  std::int64_t Skipped() { return skipped_.exchange(0, std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  std::atomic<std::int64_t> last_ms_{kNever};
  std::atomic<std::int64_t> skipped_{0};
};

}  // namespace tools::http
