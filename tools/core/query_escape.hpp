#pragma once
// Escaping for a URL query component: unreserved characters stay, a blank
// becomes "+", everything else is percent-encoded.

#include <string>
#include <string_view>

namespace tools {

// Appends s escaped: ASCII letters, digits and - _ . ~ stay, the blank
// becomes "+", every other byte %XX (upper-case hex).
void AppendQueryEscaped(std::string& out, std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace tools
