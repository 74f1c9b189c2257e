/*
 * Ends the process without running destructors. Exit flushes the C++ and C streams and then calls
 * _Exit. Fatal logs at fatal level first and exits with status 1.
 */
#include "tools/config/exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/core/context.hpp"
#include "tools/logging/logger.hpp"

namespace tools {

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
