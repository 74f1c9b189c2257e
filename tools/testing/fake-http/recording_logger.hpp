#pragma once
// RecordingLogger: a logger for tests that keeps every line, at every level,
// so a test can assert the exact texts a component logs.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/logging/logger.hpp"

namespace tools::testing {

class RecordingLogger final : public logging::Logger {
 public:
  struct Line {
    logging::Level level;
    std::string message;
  };

  void Log(const Context&, logging::Level level, std::string message) const override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(message)});
  }
  bool Enabled(logging::Level) const override { return true; }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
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
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

}  // namespace tools::testing
