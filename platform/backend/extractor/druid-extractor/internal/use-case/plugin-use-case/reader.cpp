#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/reader.hpp"

#include <fmt/format.h>

#include <cctype>
#include <thread>

namespace druid_extractor::plugin_use_case {

namespace json = tools::json;
using plugin_service::ColumnData;

namespace {

constexpr std::string_view kNotAnObject = "Cannot convert data to map[string]interface type!";

bool IsTimestampType(std::string_view type) {
  constexpr std::string_view kTimestamp = "TIMESTAMP";
  if (type.size() != kTimestamp.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(type[i])) != kTimestamp[i]) return false;
  }
  return true;
}

}  // namespace

namespace detail {

std::optional<std::string> ConvertTimestamp(std::string_view text) {
  // 2023-03-01T12:34:56.789Z
  // 0123456789012345678901234
  if (text.size() != 24) return std::nullopt;
  constexpr std::pair<std::size_t, char> kFixed[] = {{4, '-'},  {7, '-'},  {10, 'T'}, {13, ':'},
                                                     {16, ':'}, {19, '.'}, {23, 'Z'}};
  for (auto [pos, c] : kFixed) {
    if (text[pos] != c) return std::nullopt;
  }
  auto number = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2),
            millis = number(20, 3);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || millis < 0) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) return std::nullopt;
  std::string out(text.substr(0, 10));
  out += ' ';
  out += text.substr(11, 8);
  return out;
}

}  // namespace detail

bool ChunkBuilder::Add(const std::map<std::string, json::Any>& row) {
  BeginRow();
  for (const auto& [key, value] : row) {
    std::string& out = NextMember();
    json::AppendString(out, key);
    out += ':';
    json::Writer w(out);
    if (!w.Value(value)) return Unsupported(boost::json::serialize(value));
  }
  EndRow();
  return true;
}

namespace {

using extractor::plugin_use_case::SendBroken;
using extractor::plugin_use_case::SendError;
using extractor::plugin_use_case::SendIfFull;
using extractor::plugin_use_case::SendLast;

// One result row filed by column path. Keys that name no requested column have
// no path and are left out.
tools::Result<std::map<std::string, json::Any>> buildRow(
    boost::json::object& object, const std::map<std::string, ColumnData>& columns) {
  std::map<std::string, json::Any> row;
  for (auto& kv : object) {
    auto it = columns.find(std::string(kv.key()));
    if (it == columns.end()) continue;
    json::Any& value = kv.value();
    if (IsTimestampType(it->second.Type) && value.is_string()) {
      auto converted = detail::ConvertTimestamp(value.get_string());
      if (!converted) {
        return tools::Fail(fmt::format("Cannot convert string to Time format by mask {}!",
                                       detail::kTimestampMask));
      }
      value = boost::json::string(*converted);
    }
    row[it->second.Path] = std::move(value);
  }
  return row;
}

void read(const tools::Context& ctx, LoadStream& stream, plugin_service::Interface& svc,
          const tools::logging::Logger& logger, const Fields& connect_fields,
          const Fields& query_fields, const std::vector<tools::types::ColumnInfo>& columns,
          std::int64_t limit) {
  auto conn = svc.Connect(ctx, connect_fields);
  if (!conn)
    return SendError(ctx, stream, conn.error().Wrap("module_use_case useCase read Connect failed"));

  // The user's query goes to Druid as it is, without the header row.
  auto body = svc.GetQueryBody(svc.GetSqlQuery(query_fields), false);
  if (!body) return SendError(ctx, stream, body.error());
  const auto paths = svc.GetColumnsMap(columns);

  plugin_service::ResultRows rows;
  const plugin_service::Headers headers = {{"Accept", "application/json"},
                                           {"Content-Type", "application/json"}};
  if (auto st =
          plugin_service::GetHTTPSender().HTTPPost(ctx, std::move(*body), headers, rows, *conn);
      !st) {
    // A request given up because the caller left is no failure worth a line.
    if (ctx.Done()) return;
    logger.ErrorlnWithCtx(ctx, st.error().Text());
    return SendError(ctx, stream, st.error());
  }

  ChunkBuilder batch;
  for (auto& element : rows) {
    if (ctx.Done()) return;
    if (!element.is_object()) {
      logger.ErrorlnWithCtx(ctx, kNotAnObject);
      return SendError(ctx, stream, tools::Error(std::string(kNotAnObject)));
    }
    auto row = buildRow(element.get_object(), paths);
    if (!row) {
      logger.ErrorlnWithCtx(ctx, row.error().Text());
      return SendError(ctx, stream, row.error());
    }
    // The answer's row is spent: only the batch keeps its values.
    element = nullptr;
    if (!batch.Add(*row)) {
      // A value JSON cannot carry: this is the last message.
      return SendBroken(ctx, stream, batch);
    }
    if (!SendIfFull(ctx, stream, batch, limit)) return;
  }
  SendLast(ctx, stream, batch);
}

}  // namespace

std::shared_ptr<LoadStream> StartReader(std::shared_ptr<plugin_service::Interface> svc,
                                        std::shared_ptr<const tools::logging::Logger> logger,
                                        const tools::Context& ctx, const Fields& connect_fields,
                                        const Fields& query_fields,
                                        const std::vector<tools::types::ColumnInfo>& columns,
                                        std::int64_t limit) {
  auto stream = std::make_shared<LoadStream>();
  // The reader ends by itself: after its last message, or at the latest when
  // the request's context ends, which every wait of it watches.
  std::thread([ctx, stream, svc = std::move(svc), logger = std::move(logger), connect_fields,
               query_fields, columns, limit] {
    read(ctx, *stream, *svc, *logger, connect_fields, query_fields, columns, limit);
  }).detach();
  return stream;
}

}  // namespace druid_extractor::plugin_use_case
