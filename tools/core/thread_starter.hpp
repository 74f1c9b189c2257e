#pragma once
// Starting a thread through a seam: owners that must survive a failed start
// (no thread to be had, no memory) take a starter, so that tests can make the
// start fail as a loaded machine does.

#include <functional>
#include <thread>
#include <utility>

namespace tools {

// Starts a thread running fn and hands it to the caller; throws what starting
// a thread throws (std::system_error when none can be had, std::bad_alloc).
using ThreadStarter = std::function<std::thread(std::function<void()> fn)>;

inline std::thread StartThread(std::function<void()> fn) {
  return std::thread(std::move(fn));
}

}  // namespace tools
