#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <charconv>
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

namespace {

using extractor::plugin_use_case::ChunkText;
using extractor::plugin_use_case::SendError;
using extractor::plugin_use_case::SendIfFull;
using extractor::plugin_use_case::SendLast;

// The parse events of one row. Members of the row object are encoded into
// values_ as they come; a member whose value is a list or an object is built
// as a value first and written as a whole, as Druid's rows rarely hold one.
struct RowHandler : tools::json::ParseHandlerBase {
  struct Member {
    std::string_view path;
    std::size_t begin, end;  // its encoded value in values_
  };

  explicit RowHandler(const std::map<std::string, ColumnData>* columns) : columns_(columns) {}

  void Reset() {
    depth_ = 0;
    column_ = nullptr;
    key_.clear();
    text_.clear();
    values_.clear();
    members_.clear();
    failure_.reset();
  }

  bool Fail(RowWriter::Failure f, ec_t& ec) {
    failure_ = std::move(f);
    ec = boost::json::error::exception;
    return false;
  }
  bool NotAnObject(ec_t& ec) { return Fail({tools::Error(std::string(kNotAnObject)), true}, ec); }
  void EndMember() { members_.push_back({column_->Path, begin_, values_.size()}); }

  // The text of the string or number that ends with s.
  std::string_view Whole(sv s) {
    if (text_.empty()) return {s.data(), s.size()};
    text_.append(s.data(), s.size());
    return text_;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }

  bool on_object_begin(ec_t&) {
    if (depth_ == 1 && column_) nested_.reset();
    ++depth_;
    return true;
  }
  bool on_array_begin(ec_t& ec) {
    if (depth_ == 0) return NotAnObject(ec);
    if (depth_ == 1 && column_) nested_.reset();
    ++depth_;
    return true;
  }
  bool EndContainer(bool object, std::size_t n) {
    if (--depth_ == 0 || !column_) return true;
    if (object) {
      nested_.push_object(n);
    } else {
      nested_.push_array(n);
    }
    if (depth_ == 1) {
      tools::json::Writer w(values_);
      w.Value(nested_.release());  // numbers were read finite
      EndMember();
    }
    return true;
  }
  bool on_object_end(std::size_t n, ec_t&) { return EndContainer(true, n); }
  bool on_array_end(std::size_t n, ec_t&) { return EndContainer(false, n); }

  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
    } else if (column_) {
      nested_.push_chars(s);
    }
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    if (depth_ != 1) {
      if (column_) nested_.push_key(s);
      return true;
    }
    key_.append(s.data(), s.size());
    auto it = columns_->find(key_);
    // A key that names no requested column has no path: its value is left out.
    column_ = it == columns_->end() ? nullptr : &it->second;
    timestamp_ = column_ && IsTimestampType(column_->Type);
    name_.swap(key_);
    key_.clear();
    begin_ = values_.size();
    return true;
  }

  bool on_string_part(sv s, std::size_t, ec_t&) {
    if (depth_ >= 2 && column_) {
      nested_.push_chars(s);
    } else {
      text_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t& ec) {
    if (depth_ == 0) return NotAnObject(ec);
    if (!column_) {
      text_.clear();
      return true;
    }
    if (depth_ >= 2) {
      nested_.push_string(s);
      return true;
    }
    std::string_view whole = Whole(s);
    if (timestamp_) {
      auto converted = detail::ConvertTimestamp(whole);
      if (!converted) {
        return Fail({tools::Error(fmt::format("Cannot convert string to Time format by mask {}!",
                                              detail::kTimestampMask)),
                     true},
                    ec);
      }
      json::AppendString(values_, *converted);
    } else {
      json::AppendString(values_, whole);
    }
    text_.clear();
    EndMember();
    return true;
  }

  bool on_number_part(sv s, ec_t&) {
    text_.append(s.data(), s.size());
    return true;
  }
  template <class Int>
  bool Integer(Int i, ec_t& ec) {
    text_.clear();
    if (depth_ == 0) return NotAnObject(ec);
    if (!column_) return true;
    if (depth_ >= 2) {
      if constexpr (std::is_signed_v<Int>) {
        nested_.push_int64(i);
      } else {
        nested_.push_uint64(i);
      }
      return true;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    values_.append(buf, r.ptr);
    EndMember();
    return true;
  }
  bool on_int64(std::int64_t i, sv, ec_t& ec) { return Integer(i, ec); }
  bool on_uint64(std::uint64_t u, sv, ec_t& ec) { return Integer(u, ec); }
  bool on_double(double, sv s, ec_t& ec) {
    if (depth_ == 0) return NotAnObject(ec);
    if (!column_) {
      text_.clear();
      return true;
    }
    std::string_view whole = Whole(s);
    double d;
    if (!json::ReadDouble(whole, d)) {
      // Beyond the range of a double: no JSON number can carry it.
      return Fail({extractor::plugin_use_case::UnsupportedValue(name_, whole), false}, ec);
    }
    text_.clear();
    if (depth_ >= 2) {
      nested_.push_double(d);
      return true;
    }
    json::AppendDouble(values_, d);
    EndMember();
    return true;
  }
  bool on_bool(bool b, ec_t& ec) {
    if (depth_ == 0) return NotAnObject(ec);
    if (!column_) return true;
    if (depth_ >= 2) {
      nested_.push_bool(b);
      return true;
    }
    values_.append(b ? "true" : "false");
    EndMember();
    return true;
  }
  bool on_null(ec_t& ec) {
    if (depth_ == 0) return NotAnObject(ec);
    if (!column_) return true;
    if (depth_ >= 2) {
      nested_.push_null();
      return true;
    }
    values_.append("null");
    EndMember();
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

  const std::map<std::string, ColumnData>* columns_;
  int depth_ = 0;
  const ColumnData* column_ = nullptr;  // of the member being read; null: left out
  bool timestamp_ = false;
  std::string name_;  // the member's key
  std::string key_;
  std::string text_;
  std::size_t begin_ = 0;
  std::string values_;
  std::vector<Member> members_;
  boost::json::value_stack nested_;
  std::optional<RowWriter::Failure> failure_;
};

boost::json::parse_options RowOptions() {
  boost::json::parse_options opts;
  opts.max_depth = 63;  // as the answer was checked: its list is the first level
  return opts;
}

}  // namespace

struct RowWriter::Impl {
  explicit Impl(const std::map<std::string, ColumnData>& columns)
      : parser(RowOptions(), &columns) {}
  boost::json::basic_parser<RowHandler> parser;
};

RowWriter::RowWriter(const std::map<std::string, ColumnData>& columns)
    : impl_(std::make_unique<Impl>(columns)) {}

RowWriter::~RowWriter() = default;

std::expected<void, RowWriter::Failure> RowWriter::Add(std::string_view element, ChunkText& chunk) {
  auto& p = impl_->parser;
  RowHandler& h = p.handler();
  p.reset();
  h.Reset();
  boost::system::error_code ec;
  p.write_some(false, element.data(), element.size(), ec);
  if (h.failure_) return std::unexpected(std::move(*h.failure_));
  if (ec) return std::unexpected(Failure{tools::Error("json: invalid JSON: " + ec.message())});
  // Members by path in byte order; of members filed under one path the last
  // one stays.
  auto& members = h.members_;
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  chunk.BeginRow();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].path == members[i].path) continue;
    std::string& out = chunk.NextMember();
    json::AppendString(out, members[i].path);
    out += ':';
    out.append(h.values_, members[i].begin, members[i].end - members[i].begin);
  }
  chunk.EndRow();
  return {};
}

namespace {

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

  RowWriter writer(paths);
  ChunkText batch;
  // A single chunk takes every row: about as large as the answer itself.
  if (limit <= 0) batch.Reserve(rows.TextSize());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (ctx.Done()) return;
    if (auto added = writer.Add(rows[i], batch); !added) {
      if (added.error().logged) logger.ErrorlnWithCtx(ctx, added.error().error.Text());
      return SendError(ctx, stream, std::move(added.error().error));
    }
    if (!SendIfFull(ctx, stream, batch, limit)) return;
  }
  // Every row is in the batch now: the answer is no longer needed while the
  // last chunk goes out.
  rows.Release();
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
    extractor::plugin_use_case::ReadGuarded(ctx, *stream, [&] {
      read(ctx, *stream, *svc, *logger, connect_fields, query_fields, columns, limit);
    });
  }).detach();
  return stream;
}

}  // namespace druid_extractor::plugin_use_case
