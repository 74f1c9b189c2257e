#pragma once
// Letter case of configuration keys, ASCII only: the file's keys match the
// declared ones in any case, and environment variable names are upper case.

#include <string>
#include <string_view>

namespace tools::config {

inline char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace tools::config
