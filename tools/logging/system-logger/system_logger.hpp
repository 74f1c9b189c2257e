#pragma once
// The system logger: the one process-wide logger of every program.
//
// The base logger writes nothing by itself; every sink (log file, console,
// broker) is a hook added to it, and each sink formats the line with the base
// logger's formatter, so all sinks receive the same text. SystemLogger is an
// entry on the base logger: its data fields, time and context; operations that
// add data return new entries.

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/entry.hpp"
#include "tools/logging/hooks/hooks.hpp"
#include "tools/logging/logger.hpp"

namespace tools::logging {

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// The logger the entries write through: level, formatter and the sinks of
// each level in the order in which they were added. Sinks are only ever added.
class BaseLogger {
 public:
  using HookList = std::vector<std::shared_ptr<hooks::Hook>>;

  BaseLogger(Level level, std::shared_ptr<const Formatter> formatter, NowFunc now);

  Level level() const { return level_; }
  const std::shared_ptr<const Formatter>& formatter() const { return formatter_; }
  std::chrono::system_clock::time_point Now() const { return now_(); }

  void AddHook(std::shared_ptr<hooks::Hook> hook);
  // The sinks of one level at this moment.
  std::shared_ptr<const HookList> HooksFor(Level level) const;
  // Flushes every sink once (see Hook::Flush), all within ctx.
  void Flush(const Context& ctx) const;

  // How long the lines a sink still holds for a peer (the broker) may hold
  // up the end of the process.
  static constexpr std::chrono::seconds kExitFlushBound{2};
  // Flush within kExitFlushBound: the last step before the process ends,
  // whether it stops in order or on a fatal line. A peer that is away costs
  // nothing (its sink gives up at once).
  void FlushBeforeExit() const;

 private:
  const Level level_;
  const std::shared_ptr<const Formatter> formatter_;
  const NowFunc now_;
  mutable std::mutex mu_;
  std::array<std::shared_ptr<const HookList>, 7> hooks_;
};

// Raised by the Panic operations after the line has been logged: a
// programming fault that nothing is expected to handle.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LogWriter;

class SystemLogger final : public Logger {
 public:
  SystemLogger(std::shared_ptr<BaseLogger> logger, Entry entry);

  // One line at level with the caller's context (the ...WithCtx operations).
  void Log(const Context& ctx, Level level, std::string message) const override;
  bool Enabled(Level level) const override { return level <= logger_->level(); }

  // Entries with added data. Values are written as text (numbers in decimal).
  template <class V>
  SystemLogger WithField(std::string key, const V& value) const {
    SystemLogger out = *this;
    out.entry_.data[std::move(key)] = fmt::format("{}", value);
    return out;
  }
  SystemLogger WithFields(const Fields& fields) const;
  SystemLogger WithError(const tools::Error& err) const;
  SystemLogger WithContext(const Context& ctx) const;
  SystemLogger WithTime(std::chrono::system_clock::time_point t) const;

  // Levels without a context. The plain forms join operands like a print
  // (a blank only between two operands that are not texts), the ...ln forms
  // with a blank between all operands, the ...f forms format with "{}".
#define ZT_SYSLOG_LEVEL(Name, Lvl)                                         \
  template <class... A>                                                    \
  void Name(const A&... args) const {                                      \
    if (Enabled(Lvl)) Emit(Lvl, JoinPrint(args...));                       \
  }                                                                        \
  template <class... A>                                                    \
  void Name##f(fmt::format_string<A...> f, A&&... args) const {            \
    if (Enabled(Lvl)) Emit(Lvl, fmt::format(f, std::forward<A>(args)...)); \
  }                                                                        \
  template <class... A>                                                    \
  void Name##ln(const A&... args) const {                                  \
    if (Enabled(Lvl)) Emit(Lvl, JoinOperands(args...));                    \
  }
  ZT_SYSLOG_LEVEL(Info, Level::kInfo)
  ZT_SYSLOG_LEVEL(Print, Level::kInfo)
  ZT_SYSLOG_LEVEL(Warn, Level::kWarning)
  ZT_SYSLOG_LEVEL(Warning, Level::kWarning)
  ZT_SYSLOG_LEVEL(Error, Level::kError)
  ZT_SYSLOG_LEVEL(Debug, Level::kDebug)
  ZT_SYSLOG_LEVEL(Trace, Level::kTrace)
#undef ZT_SYSLOG_LEVEL

  // Log at fatal level, then end the process with exit code 1. The file and
  // the console have the line at once; what waits for the broker, this line
  // included, goes out first (BaseLogger::FlushBeforeExit). The process ends
  // without running destructors that other tasks may still depend on.
  template <class... A>
  [[noreturn]] void Fatal(const A&... args) const {
    FatalExit(JoinPrint(args...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... args) const {
    FatalExit(fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... args) const {
    FatalExit(JoinOperands(args...));
  }

  // Log at panic level, then throw PanicError.
  template <class... A>
  [[noreturn]] void Panic(const A&... args) const {
    PanicThrow(JoinPrint(args...));
  }
  template <class... A>
  [[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... args) const {
    PanicThrow(fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  [[noreturn]] void Panicln(const A&... args) const {
    PanicThrow(JoinOperands(args...));
  }

  // Writers whose every written line is logged through this entry (at info,
  // or at the given level), for libraries that write plain text.
  std::unique_ptr<LogWriter> Writer() const;
  std::unique_ptr<LogWriter> WriterLevel(Level level) const;

  // The formatted line of this entry as it stands.
  Status Bytes(std::string& out) const;
  Result<std::string> String() const;

  const Entry& entry() const {
    return entry_;
  }
  const std::shared_ptr<BaseLogger>& base() const {
    return logger_;
  }

  // Print joining: a blank between two operands only when neither is a text.
  template <class... A>
  static std::string JoinPrint(const A&... args) {
    std::string out;
    bool prev_text = true;
    bool first = true;
    (AppendPrint(out, args, first, prev_text), ...);
    return out;
  }

 private:
  template <class T>
  static void AppendPrint(std::string& out, const T& v, bool& first, bool& prev_text) {
    constexpr bool is_text = std::is_convertible_v<const T&, std::string_view>;
    if (!first && !is_text && !prev_text) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", v);
    first = false;
    prev_text = is_text;
  }

  friend class LogWriter;
  void Emit(Level level, std::string message) const;
  [[noreturn]] void FatalExit(std::string message) const;
  [[noreturn]] void PanicThrow(std::string message) const;

  std::shared_ptr<BaseLogger> logger_;
  Entry entry_;
};

// Logs each complete line written to it (without its line break, and without
// a carriage return before it) at one level; a last unfinished line is logged
// on Close or destruction. Safe for concurrent writers.
class LogWriter {
 public:
  LogWriter(SystemLogger logger, Level level) : logger_(std::move(logger)), level_(level) {}
  ~LogWriter() { Close(); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void Write(std::string_view data);
  void Close();

 private:
  const SystemLogger logger_;
  const Level level_;
  std::mutex mu_;
  std::string pending_;
};

// Creates a base logger (level info, no sinks, formatter WithTraceId around
// WithDatetime around the text formatter) and returns an entry on it with no
// data fields.
SystemLogger New();
// The same with another clock (line times and Datetime).
SystemLogger NewWithClock(NowFunc now);

// Adds the hooks, in order, to the base logger of GlobalLogger and returns an
// entry derived from it with the fields serviceName, serviceVersion and
// instanceID (decimal text). Hooks are only ever added: calling this twice
// with the same kind of sink makes every line reach that sink twice.
SystemLogger NewSystemLogger(std::string_view serviceName, std::uint64_t instanceID,
                             std::string_view serviceVersion,
                             std::vector<std::shared_ptr<hooks::Hook>> hooks = {});

// The process-wide system logger as components hold it: every call forwards
// to the value stored at that moment, so replacing the logger reaches every
// holder. A line uses either the old or the new value as a whole.
const Logger& GlobalLogger();
// The value stored now (never null). Before any store it is the result of New.
std::shared_ptr<const SystemLogger> LoadGlobalLogger();
void StoreGlobalLogger(SystemLogger logger);

// Start-up logging of a program: file sink on log_file, then the console
// sink, stored in GlobalLogger with serviceName service_name, instanceID 0 and
// the program's version text.
void DefaultSystemLoggerInit(const std::string& log_file, const std::string& service_name);
// The same with the version text given.
void DefaultSystemLoggerInitWithVersion(const std::string& log_file,
                                        const std::string& service_name,
                                        const std::string& service_version);

}  // namespace tools::logging
