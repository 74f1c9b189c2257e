#include "tools/logging/hooks/hooks.hpp"

#include <unistd.h>

#include <mutex>

#include "tools/logging/console.hpp"
#include "tools/logging/hooks/rotating_file.hpp"

namespace tools::logging::hooks {

std::vector<Level> AllLevels() {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kTrace, Level::kDebug};
}

namespace {

class LumberjackHook final : public Hook {
 public:
  LumberjackHook(const std::string& path, RotationOptions options)
      : file_(path, std::move(options)) {}

  std::vector<Level> Levels() const override { return AllLevels(); }

  Status Fire(Entry& entry) override {
    std::string line;
    if (auto st = entry.Bytes(line); !st) {
      return Fail(st.error(), "tools hooks LumberjackHook Fire Format failed");
    }
    if (auto st = file_.Write(line); !st) {
      return Fail(st.error(), "tools hooks LumberjackHook Fire Write failed");
    }
    return {};
  }

 private:
  RotatingFile file_;
};

// Every console sink shares one lock: lines longer than a pipe's atomic size
// must still come out whole.
std::mutex& StdoutMutex() {
  static std::mutex mu;
  return mu;
}

class StdOutHook final : public Hook {
 public:
  std::vector<Level> Levels() const override { return AllLevels(); }

  // A console that cannot be written to costs the console its lines, nothing
  // more: its first failure is reported (the logger says so on standard
  // error, where that still works), the lines after it that fail too are
  // dropped without a word, and the sinks after this one have every line.
  Status Fire(Entry& entry) override {
    std::string line;
    if (auto st = entry.Bytes(line); !st) {
      return Fail(st.error(), "tools hooks StdOutHook Fire Format failed");
    }
    std::lock_guard lock(StdoutMutex());
    auto st = WriteConsole(STDOUT_FILENO, line);
    const bool first_failure = !st && !failing_;
    failing_ = !st;
    if (first_failure) return Fail(st.error(), "tools hooks StdOutHook Fire Write failed");
    return {};
  }

 private:
  bool failing_ = false;  // the last write failed; guarded by StdoutMutex
};

}  // namespace

std::shared_ptr<Hook> NewLumberjackHook(const std::string& path) {
  return NewLumberjackHook(path, RotationOptions{});
}

std::shared_ptr<Hook> NewLumberjackHook(const std::string& path, RotationOptions options) {
  return std::make_shared<LumberjackHook>(path, std::move(options));
}

std::shared_ptr<Hook> NewStdOutHook() {
  return std::make_shared<StdOutHook>();
}

}  // namespace tools::logging::hooks
