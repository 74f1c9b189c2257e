#pragma once
// The messaging loggers: the logging interface of the broker connection, the
// publishers and the consumer server, and the settings that pick one.

#include <functional>
#include <memory>
#include <string>

#include "tools/logging/logger.hpp"

namespace tools::rabbitmq {

// The messaging Logger is the common logging interface (ErrorfWithCtx,
// InfofWithCtx, InfolnWithCtx, TracefWithCtx, WarningfWithCtx,
// WarninglnWithCtx); the system logger implements it too.
using Logger = logging::Logger;

// Writes through the process-wide standard log (standard error, level info,
// so trace lines are dropped).
std::shared_ptr<const Logger> DefaultLogger();
// Logs nothing.
std::shared_ptr<const Logger> nopLogger();

struct LogParams {
  std::string ExchangeName;
  std::string Key;
};

struct LoggerConfig {
  std::shared_ptr<const logging::Logger> Logger;  // may be absent
  std::function<std::string(const LogParams&)> Formatter;
};

}  // namespace tools::rabbitmq
