#include "tools/logging/hooks/rabbitmq_hook.hpp"

namespace tools::logging::hooks {

Context WithLogsDisabled(const Context& ctx) {
  return ctx.WithValue(std::string(kLogsDisableKey), std::any(std::string()));
}

std::vector<Level> RabbitmqHook::Levels() const {
  return AllLevels();
}

Status RabbitmqHook::Fire(Entry& entry) {
  if (entry.context && entry.context->Value(kLogsDisableKey) != nullptr) return {};
  std::string line;
  if (auto st = entry.Bytes(line); !st)
    return Fail(st.error(), "logs RabbitmqHook Fire Format failed");
  const Context base = entry.context ? *entry.context : Context::Background();
  auto [ctx, cancel] = WithLogsDisabled(base).WithTimeout(bound_);
  CancelOnExit cancel_on_exit(cancel);
  rabbitmq::Publishing msg;
  msg.Body = std::move(line);
  if (auto st = logsPublisher.TryPublish(ctx, key, false, false, std::move(msg)); !st) {
    return Fail(st.error(), "logs RabbitmqHook Fire Publish failed");
  }
  return {};
}

std::shared_ptr<Hook> NewRabbitmqHook(logs_producer::LogsPublisher publisher, std::string key,
                                      std::chrono::milliseconds bound) {
  return std::make_shared<RabbitmqHook>(std::move(publisher), std::move(key), bound);
}

}  // namespace tools::logging::hooks
