#pragma once
// The start-up check that a required collaborator is there.

#include <type_traits>
#include <utility>

#include "tools/config/exit.hpp"

namespace tools {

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
