#pragma once
// The QuestDB back end: the one place that knows how to reach QuestDB. QuestDB
// speaks the PostgreSQL wire protocol, so connections are libpq connections,
// opened from the request's connection fields and owned by the caller until it
// hands them back to CloseConnect.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/lifecycle/tasks.hpp"
#include "tools/types/types.hpp"

struct pg_conn;
struct pg_result;

namespace questdb_extractor::plugin_service {

using Fields = std::vector<tools::types::FieldValue>;
using tools::types::ColumnType;

// The time bound of one connection attempt.
inline constexpr std::chrono::seconds kConnectTimeout{20};

// A server error: an ErrorResponse of the wire protocol, carried as the payload
// of the error value.
struct PgError {
  std::string Severity;
  std::string Code;  // SQLSTATE
  std::string Message;
  std::string Detail;
  std::string Hint;

  // "SEVERITY: message (SQLSTATE code)".
  std::string Error() const;
  tools::Error AsError() const;
};

// How a column's text values are turned into JSON values.
enum class ValueKind {
  kText,
  kInteger,
  kFloat,
  kBool,
  kTimestamp,
  kTimestamptz,
  kDate,
  kNumeric,
  kJson,
  kBytea
};

ValueKind KindOfType(std::uint32_t oid);
// The registry of type names by type identifier; "" for an identifier it does
// not know.
std::string_view TypeName(std::uint32_t oid);

// Appends one value (given in the server's text form) to out as JSON; false,
// with nothing appended, when it has no JSON form (NaN or an infinity in a
// floating-point column, or inside a json one).
bool AppendValue(std::string& out, ValueKind kind, std::string_view text);

struct ColumnDesc {
  std::string Name;
  std::uint32_t TypeOID = 0;
  ValueKind Kind = ValueKind::kText;
};

class Connection;

// The rows of one query, read one at a time (single-row mode): the whole result
// is never held in memory. Only one Rows may be open on a connection, and it
// must not outlive it.
class Rows {
 public:
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  const std::vector<ColumnDesc>& Columns() const { return columns_; }
  // Moves to the next row: true on a row, false after the last one; an error
  // when the server reports one (even after some rows) or ctx ends.
  tools::Result<bool> Next(const tools::Context& ctx);

  bool IsNull(int col) const;
  // The value of the current row as the server sent it, read in place: valid
  // until the next call of Next.
  std::string_view Text(int col) const;
  // Appends the value of the current row as JSON (null for NULL); false,
  // with nothing appended, when it has no JSON form.
  bool AppendValue(std::string& out, int col) const;

 private:
  friend class Connection;
  explicit Rows(Connection* conn) : conn_(conn) {}
  void ClearCurrent();

  Connection* conn_;
  std::vector<ColumnDesc> columns_;
  pg_result* current_ = nullptr;  // the current row
  pg_result* pending_ = nullptr;  // the first row, read with the description
  bool done_ = false;
};

// One open connection. Not safe for use by two threads at once; the end of a
// call's Context cancels the running query and closes the connection.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one statement (extended protocol, no parameters) and waits for its
  // description or its error. A text holding a NUL byte is a bad request.
  tools::Result<std::unique_ptr<Rows>> Query(const tools::Context& ctx, std::string_view sql);
  // Tells the server we leave and closes the socket; closing twice is fine.
  tools::Status Close(const tools::Context& ctx);
  bool Closed() const { return conn_ == nullptr; }
  // The server's process id of this session.
  int BackendPID() const;

 private:
  friend class Rows;
  friend class PluginService;
  Connection(pg_conn* conn, int wake_fd, std::shared_ptr<tools::lifecycle::Tasks> tasks)
      : conn_(conn), wake_fd_(wake_fd), tasks_(std::move(tasks)) {}

  // Payload of the error that Open returns when the deadline passed first.
  struct TimedOut {};
  // Opens a connection with the keyword parameters; its cancel requests run
  // as tasks. Fails with the context's error, with a TimedOut error, or with
  // the client's error for the attempt.
  static tools::Result<std::unique_ptr<Connection>> Open(
      const tools::Context& ctx, const std::vector<std::pair<std::string, std::string>>& params,
      std::chrono::steady_clock::time_point deadline,
      std::shared_ptr<tools::lifecycle::Tasks> tasks);

  enum class Wait { kReady, kCanceled, kTimedOut };
  // Waits until the socket is ready for events, ctx ends or the deadline passes.
  Wait WaitSocket(short events, const tools::Context& ctx,
                  std::optional<std::chrono::steady_clock::time_point> deadline);
  // The next result of the running query (nullptr at its end).
  tools::Result<pg_result*> NextResult(const tools::Context& ctx);
  // Gives up the running query: asks the server to cancel it and closes.
  void Abort();
  tools::Error ConnError(std::string_view what) const;

  pg_conn* conn_;
  int wake_fd_;
  std::shared_ptr<tools::lifecycle::Tasks> tasks_;
  bool busy_ = false;  // a query's results are still coming
};

class Interface {
 public:
  virtual ~Interface() = default;
  // Closes conn (nothing to do for none).
  virtual tools::Status CloseConnect(const tools::Context& ctx,
                                     std::unique_ptr<Connection> conn) = 0;
  // One connection attempt, bounded in time and by ctx.
  virtual tools::Result<std::unique_ptr<Connection>> Connect(const tools::Context& ctx,
                                                             const Fields& fields) = 0;
  virtual ColumnType DetectBaseType(std::string_view type_name) const = 0;
  virtual std::string GetDSN(const Fields& fields) const = 0;
  virtual std::string PrepareSql(const Fields& query_fields) const = 0;
  virtual std::string Subquery(std::string_view sql) const = 0;
};

struct Options {
  std::chrono::steady_clock::duration connect_timeout = kConnectTimeout;
};
using Option = std::function<void(Options&)>;

// Bounds each connection attempt by d instead of 20 seconds.
Option WithConnectTimeout(std::chrono::steady_clock::duration d);

std::unique_ptr<Interface> NewPluginService(std::vector<Option> options = {});

// The steps of Connect, for tests and for the service itself.
namespace detail {
// The libpq keyword parameters for the fields, or why they cannot be used.
tools::Result<std::vector<std::pair<std::string, std::string>>> ConnectParams(const Fields& fields);
}  // namespace detail

}  // namespace questdb_extractor::plugin_service
