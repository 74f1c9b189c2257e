#pragma once
// A scripted stand-in for a PostgreSQL wire-protocol server (protocol 3.0) on
// loopback, for tests of clients that need answers a real server will not give:
// an error with a chosen SQLSTATE (QuestDB's "00000"), an error after some
// rows, a server that accepts and never says a word, or a query that never
// ends until it is cancelled. Every SQL text received is recorded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/core/error.hpp"

namespace tools::testing::fake_pg {

// Type identifiers of the common built-in types, for scripted columns.
inline constexpr std::uint32_t kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
                               kFloat4 = 700, kFloat8 = 701, kVarchar = 1043, kDate = 1082,
                               kTimestamp = 1114, kTimestamptz = 1184;

struct ServerError {
  std::string severity = "ERROR";
  std::string code;
  std::string message;
};

struct Column {
  std::string name;
  std::uint32_t type_oid = kText;
};

// NULL is an absent value; every other value is sent in text form.
using Row = std::vector<std::optional<std::string>>;

// The answer to one SQL text.
struct Reply {
  std::vector<Column> columns;
  std::vector<Row> rows;
  // Sent instead of any result when the text is parsed.
  std::optional<ServerError> parse_error;
  // Sent after `error_after_rows` rows instead of the command completion.
  std::optional<ServerError> row_error;
  std::size_t error_after_rows = 0;
  // The query neither answers nor ends until a cancel request for it arrives
  // (then "57014" is sent) or the client leaves.
  bool hang = false;
};

// Picks the reply for an SQL text. The default answers every text with no
// columns and no rows.
using Script = std::function<Reply(std::string_view sql)>;

struct Options {
  // When set, the client must send this password in clear text; otherwise
  // the client is let in without one.
  std::optional<std::string> password;
  // Accept connections and never send a byte.
  bool never_answer = false;
  Script script;
};

class Server {
 public:
  // Listens on 127.0.0.1 on a free port.
  static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  std::uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // Every SQL text received (Parse and simple Query), in arrival order.
  std::vector<std::string> Queries() const;
  // Connections that completed the start-up (authenticated).
  int Sessions() const { return sessions_.load(); }
  // Client connections open right now (start-up included).
  int OpenConnections() const { return open_.load(); }
  int CancelRequests() const { return cancels_.load(); }
  // Start-up parameters of the last session (user, database, ...).
  std::vector<std::pair<std::string, std::string>> LastStartupParams() const;

  // Stops accepting, drops every connection and joins every thread.
  void Stop();

 private:
  explicit Server(Options options) : options_(std::move(options)) {}
  void AcceptLoop();
  void Serve(int fd);
  bool Startup(int fd, std::int32_t* pid);
  void HandleCancel(std::int32_t pid);
  void Record(std::string sql);

  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> client_fds_;
  std::vector<std::string> queries_;
  std::vector<std::pair<std::string, std::string>> startup_params_;
  // Backend ids whose hanging query has been cancelled.
  std::vector<std::int32_t> cancelled_;
  std::int32_t next_pid_ = 1000;

  std::atomic<int> sessions_{0};
  std::atomic<int> open_{0};
  std::atomic<int> cancels_{0};
};

// The real PostgreSQL server of the test set-up, from ZT_TEST_PG_HOST, _PORT,
// _USER, _PASSWORD and _DB. Fails with a message naming what is missing.
struct RealServer {
  std::string host, port, user, password, database;
};
Result<RealServer> RealServerFromEnv();

}  // namespace tools::testing::fake_pg
