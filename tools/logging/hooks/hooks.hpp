#pragma once
// Sinks of the system logger. A sink (hook) takes the lines of the levels it
// names; the logger calls Fire on the logging task, concurrently from many
// tasks, so every sink guards its own output.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/entry.hpp"
#include "tools/logging/logger.hpp"

namespace tools::logging::hooks {

class Hook {
 public:
  virtual ~Hook() = default;
  // The levels for which the hook fires.
  virtual std::vector<Level> Levels() const = 0;
  // Handles one line. The entry is the line's private copy; formatting it
  // (entry.Bytes) may add fields that the following sinks then see too.
  virtual Status Fire(Entry& entry) = 0;
  // Hands on the lines the sink still holds for a peer (the broker's queue),
  // giving up when ctx ends. Called at a graceful stop, once the last line
  // is written. Sinks that write each line at once hold none.
  virtual void Flush(const Context& /*ctx*/) {}
};

// All seven levels, in the order sinks list them.
std::vector<Level> AllLevels();

// Settings of the size-rotating log file.
struct RotationOptions {
  std::int64_t max_size_bytes = 524288000;  // 500 MiB
  int max_backups = 3;
  std::chrono::hours max_age = std::chrono::hours(24 * 28);
  bool compress = true;
  // Time source for rotation names and age pruning.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// The file sink: each line goes to a size-rotating log file at path, rotated
// at 500 MiB, 3 rotated files kept, rotated files older than 28 days removed,
// rotated files gzip-compressed.
std::shared_ptr<Hook> NewLumberjackHook(const std::string& path);
std::shared_ptr<Hook> NewLumberjackHook(const std::string& path, RotationOptions options);

// The console sink: each line goes to standard output with one write.
std::shared_ptr<Hook> NewStdOutHook();

}  // namespace tools::logging::hooks
