/*
 * Ships each formatted log entry to the broker through a byte-bounded queue of lines, with the
 * entry's bytes as the message body. Fire skips entries whose context carries the disable key, and
 * the queue publishes under a context marked the same way, so lines logged while publishing are
 * not sent again.
 */
#include "tools/logging/hooks/rabbitmq_hook.hpp"

namespace tools::logging::hooks {

Context WithLogsDisabled(const Context& ctx) {
  return ctx.WithValue(std::string(kLogsDisableKey), std::any(std::string()));
}

// The queue publishes with the marked context: what the publisher logs while
// publishing does not come back to the broker.
RabbitmqHook::RabbitmqHook(logs_producer::LogsPublisher publisher, std::string key,
                           std::size_t queueBytes)
    : logsPublisher(publisher),
      key(std::move(key)),
      queue_(std::move(publisher), WithLogsDisabled(Context::Background()), queueBytes) {}

std::vector<Level> RabbitmqHook::Levels() const {
  return AllLevels();
}

Status RabbitmqHook::Fire(Entry& entry) {
  // Only the key's presence counts. A marked entry returns success without being queued, so
  // callers do not see it as dropped.
  if (entry.context && entry.context->Value(kLogsDisableKey) != nullptr) return {};
  std::string line;
  if (auto st = entry.Bytes(line); !st)
    return Fail(st.error(), "logs RabbitmqHook Fire Format failed");
  rabbitmq::Publishing msg;
  msg.Body = std::move(line);
  // TryPublish does not wait on the broker. When the line is refused, its error comes back wrapped
  // with this prefix.
  if (auto st = queue_.TryPublish(key, std::move(msg)); !st) {
    return Fail(st.error(), "logs RabbitmqHook Fire Publish failed");
  }
  return {};
}

void RabbitmqHook::Flush(const Context& ctx) {
  (void)queue_.Flush(ctx);
}

std::shared_ptr<Hook> NewRabbitmqHook(logs_producer::LogsPublisher publisher, std::string key,
                                      std::size_t queueBytes) {
  return std::make_shared<RabbitmqHook>(std::move(publisher), std::move(key), queueBytes);
}

}  // namespace tools::logging::hooks
