#pragma once
// The running program's version text.

#include <string>

namespace tools {

// The running program's version text; set once, first thing at start-up.
extern std::string VersionText;
// VersionText, or "1.0.0" when it was never set.
std::string GetVersion();

}  // namespace tools
