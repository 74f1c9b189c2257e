/*
 * Turns a log entry into one key=value text line: TextFormatter writes the fixed pairs and then
 * the data fields, and each wrapper first adds one data field to the entry, then hands it to the
 * formatter it wraps. The wrappers change the entry itself, so a field they add stays for any
 * later formatting of the same entry. When the wrapped formatter fails, the wrapper puts its own
 * text in front of the error and leaves out as it is.
 */
#include "tools/logging/formatters/formatters.hpp"

#include "tools/core/trace.hpp"
#include "tools/logging/line_text.hpp"

namespace tools::logging::formatters {
namespace {

constexpr std::string_view kTimeKey = "time";
constexpr std::string_view kLevelKey = "logLevel";
constexpr std::string_view kMessageKey = "message";

}  // namespace

Status TextFormatter::Format(Entry& entry, std::string& out) const {
  // Keys that clash with the fixed pairs move to "fields.<key>"; a field of
  // that name already present gives way.
  for (std::string_view key : {kTimeKey, kMessageKey, kLevelKey, kLogErrorKey}) {
    auto it = entry.data.find(std::string(key));
    if (it == entry.data.end()) continue;
    std::string value = std::move(it->second);
    entry.data.erase(it);
    entry.data["fields." + std::string(key)] = std::move(value);
  }

  out.clear();
  out.reserve(128 + entry.message.size() + entry.data.size() * 32);
  // An entry without a time prints the clock's zero time point, shown as local time.
  AppendKeyValue(out, kTimeKey,
                 FormatLocalTime(entry.time.value_or(std::chrono::system_clock::time_point{})));
  out += ' ';
  AppendKeyValue(out, kLevelKey, LevelName(entry.level));
  if (!entry.message.empty()) {
    out += ' ';
    AppendKeyValue(out, kMessageKey, entry.message);
  }
  if (!entry.err_text.empty()) {
    out += ' ';
    AppendKeyValue(out, kLogErrorKey, entry.err_text);
  }
  // Fields come out in the map's byte order of keys, so "Alpha" comes before "Datetime", then
  // "_u", then "b", because upper case sorts before underscore and underscore before lower case.
  for (const auto& [key, value] : entry.data) {
    out += ' ';
    AppendKeyValue(out, key, value);
  }
  out += '\n';
  return {};
}

Status WithDatetime::Format(Entry& entry, std::string& out) const {
  // Because of this check, a second formatting of the same entry keeps the first value instead of
  // reading the clock again.
  if (!entry.data.contains("Datetime")) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch());
    entry.data["Datetime"] = std::to_string(static_cast<std::int64_t>(ms.count()));
  }
  if (auto st = formatter_->Format(entry, out); !st) {
    return Fail(st.error(), "tools formatters WithDatetime Format Format failed");
  }
  return {};
}

Status WithTraceId::Format(Entry& entry, std::string& out) const {
  // The field is overwritten on every call, so any traceId value the caller set is lost.
  entry.data["traceId"] = entry.context ? TraceIdHex(*entry.context) : std::string(32, '0');
  if (auto st = formatter_->Format(entry, out); !st) {
    return Fail(st.error(), "tools formatters WithTraceId Format Format failed");
  }
  return {};
}

}  // namespace tools::logging::formatters
