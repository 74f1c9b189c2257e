#pragma once
// Stopping the program at once.

#include <string_view>

namespace tools {

// Writes message at fatal level to the standard log, flushes the standard
// streams and ends the process with status 1. No destructors run, so threads
// still working never see objects torn down under them.
[[noreturn]] void Fatal(std::string_view message);
// Flushes the standard streams and ends the process with status without
// running destructors.
[[noreturn]] void Exit(int status);

}  // namespace tools
