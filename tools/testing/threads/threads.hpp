#pragma once
// The threads of the test process, counted as the kernel lists them, for
// tests that show a stop leaves no thread behind; and the ways a thread start
// fails, for tests of owners that must survive them.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// A failed thread start as a loaded machine has it.
struct StartFailure {
  std::string name;
  std::function<void()> fail;  // throws what the start would
  std::string what;            // the text of what it throws
};

// No thread to be had, and no memory to be had.
inline std::vector<StartFailure> StartFailures() {
  return {
      {"no thread",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "thread");
       },
       "thread: Resource temporarily unavailable"},
      {"no memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
  };
}

}  // namespace tools::testing
