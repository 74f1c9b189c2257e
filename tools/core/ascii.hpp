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

}  // namespace tools
