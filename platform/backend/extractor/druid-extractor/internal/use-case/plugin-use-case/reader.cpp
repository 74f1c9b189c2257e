/*
 * Reads the rows of a Druid SQL answer and writes them into chunks for a load stream. StartReader
 * hands a closure to the shared extractor reader, and that closure calls read, which connects,
 * builds the query body, posts it over HTTP and wraps the answer in AnswerRows. StreamRows then
 * drives AnswerRows through Next, AddTo and Done. For each row, RowWriter keeps only the members
 * whose keys name a requested column, rewrites timestamp strings into date-space-time form, orders
 * the members by path and writes them into the chunk. Failures become stream errors or broken
 * chunks, and some are logged first.
 */
#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/backend/extractor/internal/use-case/plugin-use-case/reader.hpp"

namespace druid_extractor::plugin_use_case {

namespace json = tools::json;
using plugin_service::ColumnData;

namespace {

// Failures built with this message carry the true flag, so AddTo logs them before breaking the
// chunk.
constexpr std::string_view kNotAnObject = "Cannot convert data to map[string]interface type!";

// Compares case-insensitively with a length check first: "timestamp" and "TimeStamp" match, while
// "TIMESTAMPTZ" fails on size.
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

// Accepts only the exact 24-character form with milliseconds and a trailing Z. It checks the
// separators, the digits and the field ranges, including the day against the month with the
// leap-year rule, and returns date and time joined by a space with milliseconds and Z dropped. For
// example "2024-02-29T23:59:59.123Z" gives "2024-02-29 23:59:59", while "2023-02-29T00:00:00.000Z"
// fails because February 2023 has 28 days.
std::optional<std::string> ConvertTimestamp(std::string_view text) {
  // 2023-03-01T12:34:56.789Z
  // 0123456789012345678901234
  if (text.size() != 24) return std::nullopt;
  constexpr std::pair<std::size_t, char> kFixed[] = {{4, '-'},  {7, '-'},  {10, 'T'}, {13, ':'},
                                                     {16, ':'}, {19, '.'}, {23, 'Z'}};
  for (auto [pos, c] : kFixed) {
    if (text[pos] != c) return std::nullopt;
  }
  // Returns -1 on any non-digit so the range check below rejects it; at most four digits are read,
  // so v cannot overflow.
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
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) return std::nullopt;
  std::string out(text.substr(0, 10));
  out += ' ';
  out += text.substr(11, 8);
  return out;
}

}  // namespace detail

namespace {

using extractor::plugin_use_case::ChunkText;
using extractor::plugin_use_case::SendError;

}  // namespace

// Buffers live across rows so each Add reuses their capacity; columns points at the caller's map,
// which must outlive the writer because member paths view its strings.
struct RowWriter::Impl {
  struct Member {
    std::string_view path;
    std::size_t begin, end;  // its value in values
  };
  const std::map<std::string, ColumnData>* columns;
  std::string key;
  std::string text;
  std::string values;  // the row's members' values, one after the other
  std::vector<Member> members;
};

RowWriter::RowWriter(const std::map<std::string, ColumnData>& columns)
    : impl_(std::make_unique<Impl>(Impl{&columns, {}, {}, {}, {}})) {}

RowWriter::~RowWriter() = default;

// Parses one array element and writes it as a row. It fails on malformed JSON, a non-object
// element, an unconvertible timestamp, or a number beyond double range; only the non-object and
// timestamp failures are flagged for logging.
std::expected<void, RowWriter::Failure> RowWriter::Add(std::string_view element, ChunkText& chunk) {
  Impl& m = *impl_;
  m.values.clear();
  m.members.clear();
  auto invalid = [](const json::Scanner& s) {
    return std::unexpected(Failure{tools::Error("json: invalid JSON: " + std::string(s.Why()))});
  };
  // The element is one of the answer's list: that level is open around it.
  json::ReadOptions opts = plugin_service::kAnswerOptions;
  opts.outer_depth = 1;
  json::Scanner s(element, opts);
  json::Token t = s.Next();
  if (t == json::Token::kError) return invalid(s);
  if (t != json::Token::kBeginObject)
    return std::unexpected(Failure{tools::Error(std::string(kNotAnObject)), true});
  while ((t = s.Next()) == json::Token::kKey) {
    // Keys are decoded before lookup so an escaped key still matches its column name.
    if (s.Escaped()) {
      json::Unescape(s.Text(), m.key);
    } else {
      m.key.assign(s.Text());
    }
    t = s.Next();
    auto it = m.columns->find(m.key);
    if (it == m.columns->end()) {
      // A key that names no requested column has no path: its value is left out.
      if (auto st = json::SkipValue(s, t); !st) return std::unexpected(Failure{st.error()});
      continue;
    }
    const std::size_t begin = m.values.size();
    // Only string values in timestamp-typed columns are converted; numbers, nulls or other values
    // in such columns are copied unchanged.
    if (t == json::Token::kString && IsTimestampType(it->second.Type)) {
      std::string_view text = s.Text();
      if (s.Escaped()) {
        json::Unescape(text, m.text);
        text = m.text;
      }
      auto converted = detail::ConvertTimestamp(text);
      if (!converted) {
        return std::unexpected(
            Failure{tools::Error(fmt::format("Cannot convert string to Time format by mask {}!",
                                             detail::kTimestampMask)),
                    true});
      }
      json::AppendString(m.values, *converted);
    } else if (auto st = json::CopyValue(s, t, m.values); !st) {
      // Beyond the range of a double: no JSON number can carry it.
      if (const auto* big = st.error().As<json::NumberOutOfRange>())
        return std::unexpected(
            Failure{extractor::plugin_use_case::UnsupportedValue(m.key, big->text)});
      return std::unexpected(Failure{st.error()});
    }
    // Offsets rather than copies are recorded so that values can be emitted in path order after
    // sorting.
    m.members.push_back({it->second.Path, begin, m.values.size()});
  }
  // The loop ends on the first non-key token, which must be the closing brace, and nothing may
  // follow the object.
  if (t != json::Token::kEndObject || s.Next() != json::Token::kEnd) return invalid(s);
  // Members by path in byte order; of members filed under one path the last
  // one stays.
  auto& members = m.members;
  // A stable sort keeps input order among equal paths, so the next loop can keep the last one. For
  // example, keys a and b both mapped to path "x" yield only b's value.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  chunk.BeginRow();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].path == members[i].path) continue;
    std::string& out = chunk.NextMember();
    json::AppendString(out, members[i].path);
    out += ':';
    // Each member is written as the quoted path, a colon and the value's raw JSON text.
    out.append(m.values, members[i].begin, members[i].end - members[i].begin);
  }
  chunk.EndRow();
  return {};
}

namespace {

// The rows of Druid's answer, held whole as it arrived, each filed into the
// chunk by the row writer.
class AnswerRows final : public extractor::plugin_use_case::RowSource {
 public:
  // The writer keeps a pointer to paths, so the map must outlive this object.
  AnswerRows(plugin_service::ResultRows rows, const std::map<std::string, ColumnData>& paths,
             const tools::logging::Logger& logger)
      : rows_(std::move(rows)), writer_(paths), logger_(logger) {}

  std::size_t TextSize() const { return rows_.TextSize(); }

  // A read error propagates, an empty row ends the stream, and otherwise row_ views the next row
  // inside rows_' text.
  tools::Result<bool> Next(const tools::Context&) override {
    auto row = rows_.Next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    row_ = **row;
    return true;
  }

  // On failure the error is logged only when flagged, and the chunk's verdict from Broken becomes
  // the result.
  bool AddTo(const tools::Context& ctx, ChunkText& chunk) override {
    auto added = writer_.Add(row_, chunk);
    if (added) return true;
    if (added.error().logged) logger_.ErrorlnWithCtx(ctx, added.error().error.Text());
    return chunk.Broken(std::move(added.error().error));
  }

  // Every row is in the chunk now: the answer is no longer needed while the
  // last chunk goes out.
  void Done() override { rows_.Release(); }

 private:
  plugin_service::ResultRows rows_;
  std::string_view row_;  // in rows_' text
  RowWriter writer_;
  const tools::logging::Logger& logger_;
};

// Each failure before streaming is sent to the stream through SendError and ends the read.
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
  // Maps requested column names to their ColumnData; rows keep only keys present here.
  const auto paths = svc.GetColumnsMap(columns);

  plugin_service::ResultRows rows;
  const plugin_service::Headers headers = {{"Accept", "application/json"},
                                           {"Content-Type", "application/json"}};
  // On success HTTPPost fills rows with the answer.
  if (auto st =
          plugin_service::GetHTTPSender().HTTPPost(ctx, std::move(*body), headers, rows, *conn);
      !st) {
    // A request given up because the caller left is no failure worth a line.
    if (ctx.Done()) return;
    logger.ErrorlnWithCtx(ctx, st.error().Text());
    return SendError(ctx, stream, st.error());
  }

  // source refers to the local paths, which stays alive for the whole StreamRows call.
  AnswerRows source(std::move(rows), paths, logger);
  ChunkText chunk;
  // A single chunk takes every row: about as large as the answer itself.
  if (limit <= 0) chunk.Reserve(source.TextSize());
  extractor::plugin_use_case::StreamRows(ctx, stream, source, chunk, limit);
}

}  // namespace

// The closure captures the fields, columns and limit by value and shares ownership of svc and
// logger, so all of them outlive this call while the reader runs.
std::shared_ptr<LoadStream> StartReader(std::shared_ptr<plugin_service::Interface> svc,
                                        std::shared_ptr<const tools::logging::Logger> logger,
                                        const tools::Context& ctx, const Fields& connect_fields,
                                        const Fields& query_fields,
                                        const std::vector<tools::types::ColumnInfo>& columns,
                                        std::int64_t limit) {
  return extractor::plugin_use_case::StartReader(
      ctx, [svc = std::move(svc), logger = std::move(logger), connect_fields, query_fields, columns,
            limit](const tools::Context& rctx, LoadStream& stream) {
        read(rctx, stream, *svc, *logger, connect_fields, query_fields, columns, limit);
      });
}

}  // namespace druid_extractor::plugin_use_case
