#pragma once
// The Druid back end: the only place that knows how to reach an Apache Druid
// cluster. It turns a request's connection fields into the address of Druid's
// SQL endpoint after proving that the server answers its status call, builds
// the bodies of Druid's SQL API, posts them, and turns the header row of an
// answer into column descriptions with the platform's base types.
//
// The back end holds no state: one instance serves every request. Failures are
// plain errors, never service errors, so the caller answers them with 500.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/logging/logger.hpp"
#include "tools/remote/http-service/http_service.hpp"
#include "tools/types/types.hpp"

namespace druid_extractor::plugin_service {

using Fields = std::vector<tools::types::FieldValue>;
using tools::types::ColumnInfo;
using tools::types::ColumnType;

// The whole connection check, retries included, must finish within this.
inline constexpr std::chrono::seconds kConnectTimeout{20};
// Where Druid's SQL API lives below the server address.
inline constexpr std::string_view kSqlPath = "druid/v2/sql";

// What Connect found out about a server. Held in memory only.
struct ConnectionData {
  std::string Host;  // the server address with its scheme
  std::string Port;
  std::string URL;  // after a successful Connect: the SQL endpoint
  std::string Path;
  std::string Login;
  std::string Password;

  friend bool operator==(const ConnectionData&, const ConnectionData&) = default;
};

// The body of every SQL request.
struct DruidSqlApiQuery {
  std::string Query;
  std::string ResultFormat;
  bool ShowHeaders = false;
  bool ShowDruidTypes = false;
  bool ShowSqlTypes = false;
};

inline auto JsonFields(std::type_identity<DruidSqlApiQuery>) {
  return std::tuple{tools::json::Field("query", &DruidSqlApiQuery::Query),
                    tools::json::Field("resultFormat", &DruidSqlApiQuery::ResultFormat),
                    tools::json::Field("header", &DruidSqlApiQuery::ShowHeaders),
                    tools::json::Field("typesHeader", &DruidSqlApiQuery::ShowDruidTypes),
                    tools::json::Field("sqlTypesHeader", &DruidSqlApiQuery::ShowSqlTypes)};
}

// One cell of Druid's header row.
struct ColumnTypes {
  std::string Type;     // Druid's native type
  std::string SqlType;  // the SQL type name

  friend bool operator==(const ColumnTypes&, const ColumnTypes&) = default;
};

inline auto JsonFields(std::type_identity<ColumnTypes>) {
  return std::tuple{tools::json::Field("type", &ColumnTypes::Type),
                    tools::json::Field("sqlType", &ColumnTypes::SqlType)};
}

// A header row: column name -> its types, in the order the server wrote them.
struct HeaderRow {
  std::vector<std::pair<std::string, ColumnTypes>> Columns;

  tools::Status DecodeJson(tools::json::Reader& r, const tools::json::Where& path);
};

// The decoded answer of a query sent with the header flags on; only its first
// element, the header row, is used. A null row decodes as an empty optional.
using ColumnsDataResponse = std::vector<std::optional<HeaderRow>>;

// How an answer of Druid is read: 64 levels at most, the list among them;
// texts as Druid's JSON may hold them, an escaped UTF-16 half alone included
// (written back as the same escape).
inline constexpr tools::json::ReadOptions kAnswerOptions{.max_depth = 64, .lone_surrogates = true};

// The rows of a query answer, kept as Druid wrote them: the answer's text,
// checked to be one JSON list (or null, no rows). Rows are read from this
// text one at a time, in order, so an answer is held in memory once, with no
// parsed copy and no index of its rows beside it.
class ResultRows {
 public:
  // Takes the answer's text; fails, holding no rows, when it is not valid JSON
  // or not a list.
  tools::Status Decode(std::string text);

  std::size_t size() const { return count_; }
  bool empty() const { return size() == 0; }
  // The size of the answer's text.
  std::size_t TextSize() const { return text_.size(); }
  // The text of the next row, possibly with blanks around it; none after the
  // last. Fails only when the text is not the one Decode checked.
  tools::Result<std::optional<std::string_view>> Next();
  // Drops the text once every row has been read.
  void Release();

 private:
  std::string text_;
  std::size_t count_ = 0;
  // Rows read so far, and where the next one starts (after the "[" or the
  // "," before it).
  std::size_t read_ = 0;
  std::size_t next_ = 0;
};

// How a column of a result row is filed.
struct ColumnData {
  std::string Path;
  std::string Type;

  friend bool operator==(const ColumnData&, const ColumnData&) = default;
};

// Request headers: name -> its one value.
using Headers = std::map<std::string, std::string>;

class Interface {
 public:
  virtual ~Interface() = default;
  // Proves that the server answers (bounded by 20 seconds and by ctx) and
  // returns the address of its SQL endpoint.
  virtual tools::Result<ConnectionData> Connect(const tools::Context& ctx,
                                                const Fields& fields) = 0;
  virtual ColumnType DetectBaseType(std::string_view type_name) const = 0;
  virtual tools::Result<std::vector<ColumnInfo>> FormColumns(
      const ColumnsDataResponse& data) const = 0;
  virtual std::map<std::string, ColumnData> GetColumnsMap(
      const std::vector<ColumnInfo>& columns) const = 0;
  virtual tools::Result<std::string> GetQueryBody(const std::string& sql, bool header) const = 0;
  virtual std::string GetSqlQuery(const Fields& query_fields) const = 0;
};

// Writes one line to standard output.
using PrintFunc = std::function<void(std::string_view line)>;

struct Options {
  std::chrono::steady_clock::duration connect_timeout = kConnectTimeout;
  // The plain logger that client failures are written to; the standard log
  // when not set.
  std::shared_ptr<const tools::logging::Logger> logger;
  // Where the "druid version: " line goes; standard output when not set.
  PrintFunc print;
};
using Option = std::function<void(Options&)>;

// Bounds the connection check by d instead of 20 seconds.
Option WithConnectTimeout(std::chrono::steady_clock::duration d);
Option WithLogger(std::shared_ptr<const tools::logging::Logger> logger);
Option WithPrint(PrintFunc print);

std::unique_ptr<Interface> NewPluginService(std::vector<Option> options = {});

// Posts SQL requests to Druid. One instance per process, shared by all
// requests; its connections to Druid are pooled for the whole process.
class HTTPSender {
 public:
  explicit HTTPSender(std::shared_ptr<tools::remote::HTTPClientService> client);

  // POSTs body to the SQL endpoint of conn with exactly the given headers and
  // basic authentication from its login and password, and decodes a 200 reply
  // into target. The request has no time limit of its own; it ends with ctx.
  template <class T>
  tools::Status HTTPPost(const tools::Context& ctx, std::string body, const Headers& headers,
                         T& target, const ConnectionData& conn) const {
    auto reply = sendRq(ctx, "POST", std::move(body), headers, conn);
    if (!reply) return std::unexpected(reply.error());
    tools::Status st;
    if constexpr (std::is_same_v<T, ResultRows>) {
      st = target.Decode(std::move(*reply));
    } else {
      st = tools::json::Unmarshal(*reply, target);
    }
    if (!st) return std::unexpected(st.error().Wrap("plugin_service HTTPSender sendRq do failed"));
    return {};
  }

 private:
  // The body of a 200 reply.
  tools::Result<std::string> sendRq(const tools::Context& ctx, std::string_view method,
                                    std::string body, const Headers& headers,
                                    const ConnectionData& conn) const;
  tools::Result<tools::remote::Request> createNewRequest(std::string_view method, std::string body,
                                                         const Headers& headers,
                                                         const ConnectionData& conn) const;
  tools::Result<std::string> do_(const tools::Context& ctx,
                                 const tools::remote::Request& req) const;

  std::shared_ptr<tools::remote::HTTPClientService> client_;
};

// The process's sender, made on first use and kept until the process ends.
const HTTPSender& GetHTTPSender();

// Helpers of the back end, open to tests.
namespace detail {
// "content-type" -> "Content-Type"; a name that is not a valid header token
// stays as it is.
std::string CanonicalHeaderKey(std::string_view name);
// The value of an "Authorization" header for basic authentication.
std::string BasicAuthorization(std::string_view login, std::string_view password);
// The host field as the address is built from: "http://" in front unless it
// begins with "http", one final "/" removed.
std::string NormalizeHost(std::string host);
// The server's address (scheme, host and port) from the host and port fields,
// or why they do not make one.
tools::Result<std::string> ServerAddress(std::string host, const std::string& port);
// The console line of a successful check: "druid version: " and the version
// the server sent, escaped as log lines escape their values so that it stays
// one line, and cut after kMaxVersionShown bytes with kVersionCutMark.
inline constexpr std::size_t kMaxVersionShown = 256;
inline constexpr std::string_view kVersionCutMark = "...(truncated)";
std::string VersionLine(std::string_view version);
}  // namespace detail

}  // namespace druid_extractor::plugin_service
