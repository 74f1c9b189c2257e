#include "tools/rabbitmq/loggers.hpp"

namespace tools::rabbitmq {

namespace {
class nopLoggerImpl final : public Logger {
 public:
  void Log(const Context&, logging::Level, std::string) const override {}
  bool Enabled(logging::Level) const override { return false; }
};
}  // namespace

std::shared_ptr<const Logger> DefaultLogger() {
  // The standard log lives as long as the process: no ownership to share.
  return logging::NonOwning(logging::StdLog());
}

std::shared_ptr<const Logger> nopLogger() {
  static const nopLoggerImpl nop;
  return logging::NonOwning(nop);
}

}  // namespace tools::rabbitmq
