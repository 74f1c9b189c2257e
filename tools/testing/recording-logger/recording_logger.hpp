#pragma once
// RecordingLogger: a logger for tests that keeps every line, at every level,
// with the context and the thread it was logged on, so a test can assert the exact texts
// a component logs and what each line carries.

#include <pthread.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/trace.hpp"
#include "tools/logging/logger.hpp"

namespace tools::testing {

class RecordingLogger : public logging::Logger {
 public:
  struct Line {
    logging::Level level;
    std::string message;
    Context ctx;
    std::string thread;  // the name of the thread that wrote it
  };

  // Enabled up to level: every level by default, kInfo for a logger at the
  // usual level. Lines logged directly are kept whatever their level.
  explicit RecordingLogger(logging::Level level = logging::Level::kTrace) : level_(level) {}

  void Log(const Context& ctx, logging::Level level, std::string message) const override {
    std::lock_guard lock(mu_);
    char thread[32] = {};
    ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
    lines_.push_back({level, std::move(message), ctx, thread});
  }
  bool Enabled(logging::Level level) const override { return level <= level_; }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The messages, in order.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
  }
  // The messages logged at one level, in order.
  std::vector<std::string> At(logging::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  // How many lines at level begin with prefix.
  int Count(logging::Level level, std::string_view prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.level == level && l.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // The trace identifier of each line's context, in order.
  std::vector<std::string> Traces() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(TraceIdHex(l.ctx));
    return out;
  }
  // The name of the thread that wrote each line, in order.
  std::vector<std::string> Threads() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.thread);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  const logging::Level level_;
  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

}  // namespace tools::testing
