#pragma once
// One log line on its way to the sinks: its data fields, time, level, message
// and the caller's context, with the formatter that turns it into text.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/logger.hpp"

namespace tools::logging {

// Data fields, kept in byte order of their keys (the order of the line).
using Fields = std::map<std::string, std::string>;

// Key of the error added by WithError.
inline constexpr std::string_view kErrorKey = "error";
// Key under which a line shows the logger's own error text (a field that
// could not be stored).
inline constexpr std::string_view kLogErrorKey = "logError";

struct Entry;

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Writes the line of entry to out. A failing formatter may still leave
  // bytes in out. Formatters may add data fields to the entry (the entry is a
  // private copy made for the line).
  virtual Status Format(Entry& entry, std::string& out) const = 0;
};

struct Entry {
  using Clock = std::chrono::system_clock;

  // The formatter of the logger the entry writes through; sinks format with it.
  std::shared_ptr<const Formatter> formatter;
  Fields data;
  std::optional<Clock::time_point> time;
  std::optional<Context> context;
  Level level = Level::kInfo;
  std::string message;
  // The logger's own error text; empty unless a field could not be stored.
  std::string err_text;

  // The formatted line of the entry, through its formatter.
  Status Bytes(std::string& out) {
    out.clear();
    if (!formatter) return Fail("tools logging Entry Bytes failed: no formatter");
    return formatter->Format(*this, out);
  }
};

}  // namespace tools::logging
