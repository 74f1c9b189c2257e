#pragma once
// Letter case of configuration keys, ASCII only: the file's keys match the
// declared ones in any case, and environment variable names are upper case.

#include "tools/core/ascii.hpp"

namespace tools::config {

inline char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace tools::config
