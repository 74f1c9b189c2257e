#pragma once
// Formatters of the system logger: the key=value text line and the two
// wrappers that add the Datetime and traceId fields before it is written.

#include <chrono>
#include <functional>
#include <memory>

#include "tools/logging/entry.hpp"

namespace tools::logging::formatters {

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// The log line: time, logLevel, message (left out when empty), the logger's
// error text, then the data fields in byte order of their keys; one line,
// ending with "\n". Data keys that clash with the fixed ones get "fields."
// in front.
class TextFormatter final : public Formatter {
 public:
  Status Format(Entry& entry, std::string& out) const override;
};

// Sets the data field Datetime to the current time in Unix milliseconds
// unless the entry has one already, then formats with the wrapped formatter.
// A line formatted for several sinks so keeps the value of the first.
class WithDatetime final : public Formatter {
 public:
  explicit WithDatetime(std::shared_ptr<const Formatter> formatter,
                        NowFunc now = std::chrono::system_clock::now)
      : formatter_(std::move(formatter)), now_(std::move(now)) {}
  Status Format(Entry& entry, std::string& out) const override;

 private:
  std::shared_ptr<const Formatter> formatter_;
  NowFunc now_;
};

// Sets the data field traceId to the 32 hexadecimal digits of the trace of the
// span in the entry's context (zeros without one), replacing any value the
// caller set, then formats with the wrapped formatter.
class WithTraceId final : public Formatter {
 public:
  explicit WithTraceId(std::shared_ptr<const Formatter> formatter)
      : formatter_(std::move(formatter)) {}
  Status Format(Entry& entry, std::string& out) const override;

 private:
  std::shared_ptr<const Formatter> formatter_;
};

}  // namespace tools::logging::formatters
