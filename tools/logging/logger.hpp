#pragma once
// The logging interface every component logs through.
//
// One small abstract class serves all components: the system logger, the
// process-wide standard log and test fakes implement Log; the ...WithCtx
// helpers format the message (printf-style texts are written with fmt's "{}")
// and hand it over with the caller's context, from which the trace identifier
// is taken.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace tools::logging {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LevelName(Level level);

class Logger {
 public:
  virtual ~Logger() = default;

  // Emits one line; levels below the logger's level are dropped.
  virtual void Log(const Context& ctx, Level level, std::string message) const = 0;
  // Whether a line of this level would be emitted (lets callers skip formatting).
  virtual bool Enabled(Level level) const { return level <= Level::kInfo; }

#define ZT_LOGF(Name, Lvl)                                                       \
  template <class... A>                                                          \
  void Name(const Context& ctx, fmt::format_string<A...> f, A&&... args) const { \
    if (Enabled(Lvl)) Log(ctx, Lvl, fmt::format(f, std::forward<A>(args)...));   \
  }
  ZT_LOGF(ErrorfWithCtx, Level::kError)
  ZT_LOGF(WarningfWithCtx, Level::kWarning)
  ZT_LOGF(InfofWithCtx, Level::kInfo)
  ZT_LOGF(DebugfWithCtx, Level::kDebug)
  ZT_LOGF(TracefWithCtx, Level::kTrace)
#undef ZT_LOGF

  // Print-line forms: operands joined by single blanks, no line break at the end.
#define ZT_LOGLN(Name, Lvl)                                 \
  template <class... A>                                     \
  void Name(const Context& ctx, const A&... args) const {   \
    if (Enabled(Lvl)) Log(ctx, Lvl, JoinOperands(args...)); \
  }
  ZT_LOGLN(ErrorlnWithCtx, Level::kError)
  ZT_LOGLN(WarninglnWithCtx, Level::kWarning)
  ZT_LOGLN(InfolnWithCtx, Level::kInfo)
#undef ZT_LOGLN

  template <class... A>
  static std::string JoinOperands(const A&... args) {
    std::string out;
    bool first = true;
    ((out.append(first ? "" : " "), first = false,
      fmt::format_to(std::back_inserter(out), "{}", args)),
     ...);
    return out;
  }
};

// The process-wide standard log: standard error, level info. The configuration
// loader and every component built without a logger write here.
const Logger& StdLog();

// A shared handle that owns nothing, for a logger that outlives every holder
// of the handle (the standard log, a process-wide logger, a caller's logger
// that outlives what it is handed to).
inline std::shared_ptr<const Logger> NonOwning(const Logger& logger) {
  return std::shared_ptr<const Logger>(std::shared_ptr<void>(), &logger);
}

}  // namespace tools::logging
