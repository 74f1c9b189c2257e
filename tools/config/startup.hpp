#pragma once
// What every program needs from its first line on, without the configuration
// loader: the version text and the checks that stop the program at start-up.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tools {

// ---- version ----------------------------------------------------------------

// The running program's version text; set once, first thing at start-up.
extern std::string VersionText;
// VersionText, or "1.0.0" when it was never set.
std::string GetVersion();

// ---- stopping the program -----------------------------------------------------

// Writes message at fatal level to the standard log, flushes the standard
// streams and ends the process with status 1. No destructors run, so threads
// still working never see objects torn down under them.
[[noreturn]] void Fatal(std::string_view message);
// Flushes the standard streams and ends the process with status without
// running destructors.
[[noreturn]] void Exit(int status);

// Returns v unchanged when it refers to something; stops the program with
// "is nil!" when it is an empty pointer or an empty function. Values that
// cannot be empty always pass.
// The result is a value (a copy of an lvalue, moved from an rvalue), so it
// never refers to a temporary that is gone.
template <class T>
std::decay_t<T> NotNil(T&& v) {
  if constexpr (requires { static_cast<bool>(v == nullptr); }) {
    if (v == nullptr) Fatal("is nil!");
  }
  return std::forward<T>(v);
}

}  // namespace tools
