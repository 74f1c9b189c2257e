#include "tools/logging/logger.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "tools/core/no_destroy.hpp"
#include "tools/logging/console.hpp"
#include "tools/logging/line_text.hpp"

namespace tools::logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

namespace {

// "2006-01-02T15:04:05+07:00" in local time ("Z" for UTC).
std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{:02}:{:02}", off / 3600, (off % 3600) / 60);
  }
  return out;
}

// The standard log: plain time/level/msg lines on standard error, one write
// per line so that lines of concurrent tasks never interleave.
class StandardLog final : public Logger {
 public:
  void Log(const Context&, Level level, std::string message) const override {
    if (!Enabled(level)) return;
    std::string line;
    line.reserve(message.size() + 64);
    AppendKeyValue(line, "time", Rfc3339Local(std::chrono::system_clock::now()));
    line += ' ';
    AppendKeyValue(line, "level", LevelName(level));
    line += ' ';
    AppendKeyValue(line, "msg", message);
    line += '\n';
    std::lock_guard lock(mu_);
    // A standard error that cannot be written to loses the line: there is
    // nowhere left to say so.
    tools::Ignore(WriteConsole(STDERR_FILENO, line));
  }

 private:
  mutable std::mutex mu_;
};

}  // namespace

const Logger& StdLog() {
  // Never destroyed: tasks may still log while the process exits.
  static NoDestroy<StandardLog> log;
  return log.Get();
}

}  // namespace tools::logging
