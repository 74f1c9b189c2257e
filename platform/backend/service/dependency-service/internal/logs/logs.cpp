/*
 * Holds the service's current system logger in one process-wide slot. Components get a forwarding
 * logger that reads the slot on every call, so a logger stored later reaches components built
 * earlier. Start-up stores a logger with file and console hooks, and InitializeSystemLogger later
 * stores one built around the container's broker hook. Both first create the log directory and
 * only log a failure there.
 */
#include "platform/backend/service/dependency-service/internal/logs/logs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/backend/service/dependency-service/config/config.hpp"
#include "platform/backend/service/dependency-service/internal/logs/hooks/hooks.hpp"
#include "tools/config/version.hpp"
#include "tools/logging/hooks/hooks.hpp"
#include "tools/logging/system-logger/logger_slot.hpp"

namespace depsvc::logs {

namespace {

tools::logging::LoggerSlot& Slot() {
  static tools::logging::LoggerSlot slot;
  return slot;
}

class ForwardingLogger final : public tools::logging::Logger {
 public:
  void Log(const tools::Context& ctx, tools::logging::Level level,
           std::string message) const override {
    // The logger is loaded on each call rather than cached, so a Store between calls takes effect
    // at once.
    LoadServiceLogger()->Log(ctx, level, std::move(message));
  }
  bool Enabled(tools::logging::Level level) const override {
    return LoadServiceLogger()->Enabled(level);
  }
};

}  // namespace

std::shared_ptr<const tools::logging::SystemLogger> LoadServiceLogger() {
  auto current = Slot().Load();
  // Until something is stored, calls fall back to the library's global logger.
  return current ? current : tools::logging::LoadGlobalLogger();
}

void StoreServiceLogger(tools::logging::SystemLogger logger) {
  Slot().Store(std::make_shared<const tools::logging::SystemLogger>(std::move(logger)));
}

const tools::logging::Logger& ServiceLogger() {
  static const ForwardingLogger logger;
  return logger;
}

tools::Status makeLogDir(const std::string& path) {
  auto slash = path.rfind('/');
  // A bare file name (no slash), or one directly under /, has no directory to make.
  if (slash == std::string::npos || slash == 0) return {};
  const std::string dir = path.substr(0, slash);
  // mkdir one level at a time, so every created parent gets 0775 before the mask.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    // For "a/b/f.log" dir is "a/b": pos 1 stops at '/' and makes "a", and pos 3 is the end and
    // makes "a/b". Starting at 1 skips the empty prefix of an absolute path.
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) {
      return tools::Fail(fmt::format("mkdir {}: {}", part, std::strerror(errno)));
    }
  }
  struct stat st {};
  // mkdir also reports EEXIST when a plain file sits at the path, so the last part must be checked
  // to be a directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return tools::Fail(fmt::format("mkdir {}: not a directory", dir));
  }
  return {};
}

void DefaultSystemLoggerInit() {
  const std::string& path = config::Cfg().Log.Path;
  if (auto st = makeLogDir(path); !st) {
    // No system logger exists yet: the standard log takes the line.
    tools::logging::StdLog().ErrorfWithCtx(tools::Context::Background(),
                                           "Fail to initialize log, error: {}", st.error());
  }
  auto file = tools::logging::hooks::NewLumberjackHook(path);
  auto console = tools::logging::hooks::NewStdOutHook();
  StoreServiceLogger(tools::logging::NewSystemLogger(config::kServiceName, 0, tools::GetVersion(),
                                                     {file, console}));
}

tools::Status InitializeSystemLogger(tools::di::Container& container, std::uint64_t id) {
  if (auto st = makeLogDir(config::Cfg().Log.Path); !st) {
    ServiceLogger().ErrorfWithCtx(tools::Context::Background(), "Fail to initialize log, error: {}",
                                  st.error());
  }
  auto hook = container.Get<std::shared_ptr<hooks::RabbitmqHook>>();
  // The logger is stored only after the hook is built, so a failure leaves the earlier logger in
  // place.
  if (!hook) return tools::Fail(hook.error());
  StoreServiceLogger(
      tools::logging::NewSystemLogger(config::kServiceName, id, tools::GetVersion(), {*hook}));
  return {};
}

}  // namespace depsvc::logs
