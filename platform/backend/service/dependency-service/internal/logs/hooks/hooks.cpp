/*
 * Turns log entries into a key=value broker line and publishes each one through the function the
 * hook was given; NewRabbitmqHook makes that a queue drained by the log publisher. Fire first
 * looks for a private marker in the entry's context. The queue publishes with that marker, so
 * lines logged while a line is being shipped are dropped rather than fed back. The formatter
 * writes the fixed pairs first (time, level, msg, error) and then the data fields sorted by key.
 */
#include "platform/backend/service/dependency-service/internal/logs/hooks/hooks.hpp"

#include <fmt/format.h>

#include <ctime>

#include "tools/logging/line_text.hpp"

namespace depsvc::logs::hooks {

namespace {

// Private key and value type of the loop guard: a value set by anybody else
// under any key never matches.
constexpr std::string_view kMarkerKey = "depsvc.logs.hooks.contextKey/publishing";
// Only a value of this type under kMarkerKey counts; a bool under the same key fails ValueAs and
// is ignored.
struct contextKey {
  bool on = true;
};

constexpr std::string_view kTimeKey = "time";
constexpr std::string_view kLevelKey = "level";
constexpr std::string_view kMsgKey = "msg";

}  // namespace

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is the zone's offset east of UTC in seconds: -12600 gives sign '-', 12600/3600 = 3
  // and (12600 % 3600)/60 = 30, so "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

tools::Status BrokerFormatter::Format(tools::logging::Entry& entry, std::string& out) const {
  using tools::logging::AppendKeyValue;
  // Out is cleared first, so a reused buffer ends up holding only this line.
  out.clear();
  out += kTimeKey;
  out += '=';
  tools::logging::AppendQuoted(
      out, FormatRFC3339Local(entry.time.value_or(std::chrono::system_clock::time_point{})));
  out += ' ';
  AppendKeyValue(out, kLevelKey, tools::logging::LevelName(entry.level));
  if (!entry.message.empty()) {
    out += ' ';
    AppendKeyValue(out, kMsgKey, entry.message);
  }
  if (!entry.err_text.empty()) {
    out += ' ';
    AppendKeyValue(out, tools::logging::kLogErrorKey, entry.err_text);
  }
  // Fields named like the fixed pairs are written under "fields.<key>";
  // the map keeps byte order of the keys as written.
  std::map<std::string, std::string_view> fields;
  for (const auto& [key, value] : entry.data) {
    bool clash = key == kTimeKey || key == kLevelKey || key == kMsgKey ||
                 key == tools::logging::kLogErrorKey;
    // std::map orders by bytes, so uppercase keys come before lowercase ones: Datetime,
    // fields.msg, instanceID. If data also holds a literal "fields.msg", one of the two values
    // replaces the other.
    fields.insert_or_assign(clash ? "fields." + key : key, value);
  }
  for (const auto& [key, value] : fields) {
    out += ' ';
    AppendKeyValue(out, key, value);
  }
  out += '\n';
  return {};
}

tools::Context WithoutBrokerLogging(const tools::Context& ctx) {
  return ctx.WithValue(std::string(kMarkerKey), contextKey{});
}

bool IsBrokerLoggingOff(const tools::Context& ctx) {
  const auto* v = ctx.ValueAs<contextKey>(kMarkerKey);
  return v != nullptr && v->on;
}

RabbitmqHook::RabbitmqHook(PublishFunc publish, FlushFunc flush)
    : logsPublisher_(std::move(publish)), flush_(std::move(flush)) {}

void RabbitmqHook::Flush(const tools::Context& ctx) {
  // A hook made without a flush function, as in the tests, does nothing here.
  if (flush_) flush_(ctx);
}

std::vector<tools::logging::Level> RabbitmqHook::Levels() const {
  using tools::logging::Level;
  // All seven levels are listed, so entries of every level reach Fire.
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kTrace, Level::kDebug};
}

tools::Status RabbitmqHook::Fire(tools::logging::Entry& entry) {
  // A marked entry is skipped with success, so the logger sees no error for it.
  if (entry.context && IsBrokerLoggingOff(*entry.context)) return {};
  std::string line;
  if (auto st = formatter_.Format(entry, line); !st) {
    return tools::Fail(st.error(), "logs RabbitmqHook Fire Format failed");
  }
  tools::rabbitmq::Publishing msg;
  msg.Body = std::move(line);
  auto st = logsPublisher_(std::string(kRoutingKey), std::move(msg));
  if (!st) return tools::Fail(st.error(), "logs RabbitmqHook Fire Publish failed");
  return {};
}

std::shared_ptr<RabbitmqHook> NewRabbitmqHook(tools::logs_producer::LogsPublisher publisher) {
  auto queue = std::make_shared<tools::logs_producer::LogsQueue>(
      std::move(publisher), WithoutBrokerLogging(tools::Context::Background()));
  // Both lambdas share one queue, which lives as long as the hook holds them; the flush result is
  // dropped because FlushFunc returns nothing.
  return std::make_shared<RabbitmqHook>(
      [queue](const std::string& key, tools::rabbitmq::Publishing msg) {
        return queue->TryPublish(key, std::move(msg));
      },
      [queue](const tools::Context& ctx) { (void)queue->Flush(ctx); });
}

}  // namespace depsvc::logs::hooks
