#pragma once
// Percent-encoding: escaping for a URL query component (unreserved characters
// stay, a blank becomes "+", everything else is percent-encoded) and the
// decoding of percent-encoded text.

#include <optional>
#include <string>
#include <string_view>

namespace tools {

// Appends s escaped: ASCII letters, digits and - _ . ~ stay, the blank
// becomes "+", every other byte %XX (upper-case hex).
void AppendQueryEscaped(std::string& out, std::string_view s);
std::string QueryEscape(std::string_view s);

// What PercentDecode does with a "%" that two hexadecimal digits do not follow.
enum class MalformedEscape {
  kRefuse,  // the text does not decode: no result
  kKeep,    // the "%" stays as it is
};

// s with every "%XX" written as its byte, and every "+" as a blank when
// plus_as_space.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space,
                                         MalformedEscape malformed);

}  // namespace tools
