#pragma once
// The threads of the test process, counted as the kernel lists them, for
// tests that show a stop leaves no thread behind.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace tools::testing {

// The threads of this process.
inline std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits until the process has at most n threads; false when within passed.
// A thread that was joined leaves the kernel's list a moment after the join
// returns, so only a thread that lives on takes the bound.
inline bool ThreadsDownTo(std::size_t n, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (Threads() > n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tools::testing
