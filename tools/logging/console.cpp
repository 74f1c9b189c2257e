/*
 * Writes text to a console descriptor in full, turning any write error except EINTR into a Status
 * that names the console.
 */
#include "tools/logging/console.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tools::logging {

namespace {

// Any descriptor other than standard output or standard error is named "the console" in the
// failure text.
std::string_view ConsoleName(int fd) {
  switch (fd) {
    case STDOUT_FILENO:
      return "standard output";
    case STDERR_FILENO:
      return "standard error";
    default:
      return "the console";
  }
}

}  // namespace

Status WriteConsole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Fail(fmt::format("write {}: {}", ConsoleName(fd), std::strerror(err)));
    }
    // After a short write, the next pass writes only the unwritten tail; n is never negative here,
    // so the cast is exact.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void IgnoreWriteSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  ::sigaction(SIGXFSZ, &sa, nullptr);
}

}  // namespace tools::logging
