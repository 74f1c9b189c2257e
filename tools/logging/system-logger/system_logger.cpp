#include "tools/logging/system-logger/system_logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tools/core/no_destroy.hpp"
#include "tools/logging/console.hpp"
#include "tools/logging/formatters/formatters.hpp"
#include "tools/logging/system-logger/logger_slot.hpp"

namespace tools::logging {

BaseLogger::BaseLogger(Level level, std::shared_ptr<const Formatter> formatter, NowFunc now)
    : level_(level), formatter_(std::move(formatter)), now_(std::move(now)) {
  for (auto& list : hooks_) list = std::make_shared<const HookList>();
}

void BaseLogger::AddHook(std::shared_ptr<hooks::Hook> hook) {
  if (!hook) return;
  std::lock_guard lock(mu_);
  for (Level level : hook->Levels()) {
    auto& slot = hooks_.at(static_cast<std::size_t>(level));
    // Copy on write: lines being emitted keep the list they took.
    auto next = std::make_shared<HookList>(*slot);
    next->push_back(hook);
    slot = std::move(next);
  }
}

std::shared_ptr<const BaseLogger::HookList> BaseLogger::HooksFor(Level level) const {
  std::lock_guard lock(mu_);
  return hooks_.at(static_cast<std::size_t>(level));
}

void BaseLogger::Flush(const Context& ctx) const {
  // A sink of several levels is in several lists: flush it once.
  std::vector<std::shared_ptr<hooks::Hook>> sinks;
  {
    std::lock_guard lock(mu_);
    for (const auto& list : hooks_) {
      for (const auto& hook : *list) {
        if (std::find(sinks.begin(), sinks.end(), hook) == sinks.end()) sinks.push_back(hook);
      }
    }
  }
  for (const auto& hook : sinks) hook->Flush(ctx);
}

void BaseLogger::FlushBeforeExit() const {
  auto [bound, cancel] = Context::Background().WithTimeout(kExitFlushBound);
  Flush(bound);
  cancel();
}

SystemLogger::SystemLogger(std::shared_ptr<BaseLogger> logger, Entry entry)
    : logger_(std::move(logger)), entry_(std::move(entry)) {
  entry_.formatter = logger_->formatter();
}

SystemLogger SystemLogger::WithFields(const Fields& fields) const {
  SystemLogger out = *this;
  for (const auto& [k, v] : fields) out.entry_.data[k] = v;
  return out;
}

SystemLogger SystemLogger::WithError(const tools::Error& err) const {
  SystemLogger out = *this;
  out.entry_.data[std::string(kErrorKey)] = err.Text();
  return out;
}

SystemLogger SystemLogger::WithContext(const Context& ctx) const {
  SystemLogger out = *this;
  out.entry_.context = ctx;
  return out;
}

SystemLogger SystemLogger::WithTime(std::chrono::system_clock::time_point t) const {
  SystemLogger out = *this;
  out.entry_.time = t;
  return out;
}

void SystemLogger::Log(const Context& ctx, Level level, std::string message) const {
  if (!Enabled(level)) return;
  WithContext(ctx).Emit(level, std::move(message));
}

void SystemLogger::Emit(Level level, std::string message) const {
  // The line's own copy: formatters add fields to it, and every sink sees
  // what the sinks before it added (so all of them write the same Datetime).
  Entry line = entry_;
  if (!line.time) line.time = logger_->Now();
  line.level = level;
  line.message = std::move(message);
  auto hooks = logger_->HooksFor(level);
  for (const auto& hook : *hooks) {
    // A failing sink must not cost the sinks after it the line.
    if (auto st = hook->Fire(line); !st) {
      // A standard error that cannot be written to loses the notice.
      tools::Ignore(
          WriteConsole(STDERR_FILENO, fmt::format("Failed to fire hook: {}\n", st.error())));
    }
  }
}

void SystemLogger::FatalExit(std::string message) const {
  if (Enabled(Level::kFatal)) Emit(Level::kFatal, std::move(message));
  logger_->FlushBeforeExit();
  // The file and console sinks write with write(2) and hold nothing back;
  // stdio may.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void SystemLogger::PanicThrow(std::string message) const {
  if (Enabled(Level::kPanic)) Emit(Level::kPanic, message);
  throw PanicError(message);
}

std::unique_ptr<LogWriter> SystemLogger::Writer() const {
  return WriterLevel(Level::kInfo);
}

std::unique_ptr<LogWriter> SystemLogger::WriterLevel(Level level) const {
  return std::make_unique<LogWriter>(*this, level);
}

void LogWriter::Write(std::string_view data) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    pending_.append(data);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending_.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
    pending_.erase(0, start);
  }
  if (!logger_.Enabled(level_)) return;
  for (auto& line : lines) logger_.Emit(level_, std::move(line));
}

void LogWriter::Close() {
  std::string rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(pending_);
  }
  if (!rest.empty() && logger_.Enabled(level_)) logger_.Emit(level_, std::move(rest));
}

Status SystemLogger::Bytes(std::string& out) const {
  Entry copy = entry_;
  if (!copy.time) copy.time = logger_->Now();
  return copy.Bytes(out);
}

Result<std::string> SystemLogger::String() const {
  std::string out;
  if (auto st = Bytes(out); !st) return std::unexpected(st.error());
  return out;
}

SystemLogger NewWithClock(NowFunc now) {
  auto text = std::make_shared<const formatters::TextFormatter>();
  auto datetime = std::make_shared<const formatters::WithDatetime>(std::move(text), now);
  auto trace = std::make_shared<const formatters::WithTraceId>(std::move(datetime));
  auto base = std::make_shared<BaseLogger>(Level::kInfo, std::move(trace), std::move(now));
  return SystemLogger(std::move(base), Entry{});
}

SystemLogger New() {
  return NewWithClock(std::chrono::system_clock::now);
}

namespace {

// Made on first use, so that it exists before any program code logs, and never
// destroyed, so that tasks still logging while the process exits find it.
LoggerSlot& GlobalSlot() {
  static NoDestroy<LoggerSlot> slot(std::make_shared<const SystemLogger>(New()));
  return slot.Get();
}

// What components hold: it forwards each call to the value stored now.
class GlobalLoggerRef final : public Logger {
 public:
  void Log(const Context& ctx, Level level, std::string message) const override {
    LoadGlobalLogger()->Log(ctx, level, std::move(message));
  }
  bool Enabled(Level level) const override { return LoadGlobalLogger()->Enabled(level); }
};

}  // namespace

std::shared_ptr<const SystemLogger> LoadGlobalLogger() {
  return GlobalSlot().Load();
}

void StoreGlobalLogger(SystemLogger logger) {
  GlobalSlot().Store(std::make_shared<const SystemLogger>(std::move(logger)));
}

const Logger& GlobalLogger() {
  // Never destroyed, like the value it forwards to.
  static NoDestroy<GlobalLoggerRef> ref;
  return ref.Get();
}

SystemLogger NewSystemLogger(std::string_view serviceName, std::uint64_t instanceID,
                             std::string_view serviceVersion,
                             std::vector<std::shared_ptr<hooks::Hook>> hooks) {
  auto global = LoadGlobalLogger();
  for (auto& hook : hooks) global->base()->AddHook(std::move(hook));
  return global->WithField("serviceName", serviceName)
      .WithField("serviceVersion", serviceVersion)
      .WithField("instanceID", instanceID);
}

void DefaultSystemLoggerInitWithVersion(const std::string& log_file,
                                        const std::string& service_name,
                                        const std::string& service_version) {
  auto file = hooks::NewLumberjackHook(log_file);
  auto console = hooks::NewStdOutHook();
  StoreGlobalLogger(NewSystemLogger(service_name, 0, service_version, {file, console}));
}

}  // namespace tools::logging
