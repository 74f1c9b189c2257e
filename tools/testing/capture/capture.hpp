#pragma once
// Test helper: what a piece of code writes to standard error.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tools::testing {

// Runs f with standard error going to a temporary file and returns what was written.
template <class F>
std::string CaptureStderr(F f) {
  char path[] = "/tmp/zt-stderr-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  f();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

}  // namespace tools::testing
