/*
 * Defines the version text with its "1.0.0" fallback and the two stopping functions. Exit flushes
 * the standard streams and ends without destructors. Fatal logs at fatal level before exiting with
 * status 1.
 */
#include "tools/config/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tools/core/context.hpp"
#include "tools/logging/logger.hpp"

namespace tools {

std::string VersionText;

std::string GetVersion() {
  return VersionText.empty() ? std::string("1.0.0") : VersionText;
}

void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void Fatal(std::string_view message) {
  logging::StdLog().Log(Context::Background(), logging::Level::kFatal, std::string(message));
  Exit(1);
}

}  // namespace tools
