#pragma once
// Text compared as ASCII: header names, transfer codings and record keys
// match whatever the case of their letters.

#include <string>
#include <string_view>

namespace tools {

// Whether a and b are equal when ASCII letters fold to lower case; other
// bytes compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

// s with its ASCII letters folded to lower case; other bytes as they are.
std::string ToLower(std::string_view s);

// Whether c is an ASCII decimal digit.
constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Which letters HexDigit reads as digits.
enum class HexLetters { kEitherCase, kLowerOnly };

// The value of the hexadecimal digit c; -1 when it is none.
constexpr int HexDigit(char c, HexLetters letters = HexLetters::kEitherCase) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letters == HexLetters::kEitherCase && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tools
