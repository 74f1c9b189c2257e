// libpq connections driven without blocking: every wait is a poll() on the
// connection's socket and on a wake-up descriptor that the caller's Context
// signals when it ends, so a cancelled request leaves at once even while the
// server is silent.

#include <poll.h>
#include <postgresql/libpq-fe.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>

#include "platform/backend/extractor/questdb-extractor/internal/services/plugin-service/plugin_service.hpp"
#include "tools/server-errors/server_errors.hpp"

namespace questdb_extractor::plugin_service {

namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

// The error of a failed result: the server's error when it sent one, else the
// client's own text (a lost connection, for example).
tools::Error ResultError(const PGresult* r) {
  std::string code = Field(r, PG_DIAG_SQLSTATE);
  if (code.empty()) {
    std::string text = TrimRight(PQresultErrorMessage(r));
    return tools::Error(text.empty() ? "query failed" : text);
  }
  PgError e{Field(r, PG_DIAG_SEVERITY), std::move(code), Field(r, PG_DIAG_MESSAGE_PRIMARY),
            Field(r, PG_DIAG_MESSAGE_DETAIL), Field(r, PG_DIAG_MESSAGE_HINT)};
  return e.AsError();
}

// Asks the server to cancel the running query of a connection we are about
// to close. The request travels on a connection of its own, which a live
// server answers and closes at once; it runs as one of tasks so that the
// caller is never held by a slow server.
void CancelInBackground(PGconn* conn, tools::lifecycle::Tasks& tasks) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  try {
    tasks.Go([cancel](const tools::Context&) {
      char err[256];
      PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
    });
  } catch (...) {
    // No thread for it: the server ends the query when it sees the
    // connection closed.
    PQfreeCancel(cancel);
  }
}

}  // namespace

std::string PgError::Error() const {
  return Severity + ": " + Message + " (SQLSTATE " + Code + ")";
}

tools::Error PgError::AsError() const {
  return tools::Error::WithPayload(Error(), *this);
}

// ---- Connection --------------------------------------------------------------

Connection::~Connection() {
  Abort();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int Connection::BackendPID() const {
  return conn_ ? PQbackendPID(conn_) : 0;
}

tools::Error Connection::ConnError(std::string_view what) const {
  std::string text = conn_ ? TrimRight(PQerrorMessage(conn_)) : std::string();
  if (text.empty()) text = what.empty() ? "connection failed" : std::string(what);
  return tools::Error(std::move(text));
}

void Connection::Abort() {
  if (conn_ == nullptr) return;
  if (busy_) CancelInBackground(conn_, *tasks_);
  PQfinish(conn_);
  conn_ = nullptr;
  busy_ = false;
}

Connection::Wait Connection::WaitSocket(
    short events, const tools::Context& ctx,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const int sock = PQsocket(conn_);
  std::stop_callback wake(ctx.StopToken(), [fd = wake_fd_] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  for (;;) {
    if (ctx.Done()) return Wait::kCanceled;
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Wait::kTimedOut;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{sock, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kReady;  // let libpq find and report the socket's trouble
    }
    if (fds[1].revents != 0) {
      // A wake-up left over from an earlier call's context is dropped here;
      // the loop then looks at this call's context.
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
      continue;
    }
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

tools::Result<std::unique_ptr<Connection>> Connection::Open(
    const tools::Context& ctx, const std::vector<std::pair<std::string, std::string>>& params,
    std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<tools::lifecycle::Tasks> tasks) {
  if (ctx.Done()) return tools::Fail(*ctx.Err());
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) keys.push_back(k.c_str()), values.push_back(v.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return tools::Fail("eventfd failed");
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/0);
  if (raw == nullptr) {
    ::close(wake);
    return tools::Fail("out of memory");
  }
  // From here on the connection is owned, so every way out closes it.
  std::unique_ptr<Connection> c(new Connection(raw, wake, std::move(tasks)));
  if (PQstatus(raw) == CONNECTION_BAD) return tools::Fail(c->ConnError("connection failed"));

  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return tools::Fail(c->ConnError("connection failed"));
    switch (c->WaitSocket(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx, deadline)) {
      case Wait::kCanceled:
        return tools::Fail(*ctx.Err());
      case Wait::kTimedOut:
        return tools::Fail(tools::Error::WithPayload("connect timeout", TimedOut{}));
      case Wait::kReady:
        break;
    }
    st = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) return tools::Fail(c->ConnError("connection failed"));
  return c;
}

tools::Result<PGresult*> Connection::NextResult(const tools::Context& ctx) {
  for (;;) {
    if (conn_ == nullptr) return tools::Fail("conn closed");
    if (ctx.Done()) {
      Abort();
      return tools::Fail(*ctx.Err());
    }
    if (!PQisBusy(conn_)) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) busy_ = false;
      return r;
    }
    if (WaitSocket(POLLIN, ctx, std::nullopt) == Wait::kCanceled) {
      Abort();
      return tools::Fail(*ctx.Err());
    }
    if (!PQconsumeInput(conn_)) {
      tools::Error err = ConnError("connection lost");
      Abort();
      return tools::Fail(err);
    }
  }
}

tools::Result<std::unique_ptr<Rows>> Connection::Query(const tools::Context& ctx,
                                                       std::string_view sql) {
  if (conn_ == nullptr) return tools::Fail("conn closed");
  if (busy_) return tools::Fail("conn busy");
  // libpq takes C strings: a NUL would silently cut the text short.
  if (sql.find('\0') != std::string_view::npos) {
    return tools::Fail(
        tools::server_errors::BadRequest("query text contains a NUL byte", std::nullopt));
  }
  if (ctx.Done()) return tools::Fail(*ctx.Err());

  // The extended protocol runs exactly one statement per Parse, so the text
  // cannot carry a second one.
  const std::string text(sql);
  if (!PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    return tools::Fail(ConnError("send failed"));
  }
  busy_ = true;
  PQsetSingleRowMode(conn_);
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) {
      tools::Error err = ConnError("send failed");
      Abort();
      return tools::Fail(err);
    }
    if (WaitSocket(POLLOUT | POLLIN, ctx, std::nullopt) == Wait::kCanceled) {
      Abort();
      return tools::Fail(*ctx.Err());
    }
    if (!PQconsumeInput(conn_)) {
      tools::Error err = ConnError("connection lost");
      Abort();
      return tools::Fail(err);
    }
  }

  std::unique_ptr<Rows> rows(new Rows(this));
  auto first = NextResult(ctx);
  if (!first) return tools::Fail(first.error());
  PGresult* r = *first;
  if (r == nullptr) {
    rows->done_ = true;
    return rows;
  }
  ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
    int n = PQnfields(r);
    rows->columns_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      std::uint32_t oid = PQftype(r, i);
      rows->columns_.push_back(ColumnDesc{PQfname(r, i), oid, KindOfType(oid)});
    }
  }
  if (st == PGRES_SINGLE_TUPLE) {
    rows->pending_ = r;
    return rows;
  }
  std::optional<tools::Error> err;
  if (st == PGRES_FATAL_ERROR) {
    err = ResultError(r);
  } else if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) {
    err = tools::Error(std::string("unexpected result ") + PQresStatus(st));
  }
  PQclear(r);
  // Read up to the end of this query so the connection is ready for the next.
  for (;;) {
    auto more = NextResult(ctx);
    if (!more) return tools::Fail(err ? *err : more.error());
    if (*more == nullptr) break;
    PQclear(*more);
  }
  if (err) return tools::Fail(*err);
  rows->done_ = true;
  return rows;
}

tools::Status Connection::Close(const tools::Context& /*ctx*/) {
  // PQfinish sends Terminate on the non-blocking socket and closes it; it
  // does not wait for the server.
  Abort();
  return {};
}

// ---- Rows ---------------------------------------------------------------------

Rows::~Rows() {
  ClearCurrent();
  if (pending_) PQclear(pending_);
  // Rows given up before their end leave the connection mid-result: it cannot
  // serve another query, so it is closed (and the query cancelled).
  if (!done_ && conn_->busy_) conn_->Abort();
}

void Rows::ClearCurrent() {
  if (current_) PQclear(current_);
  current_ = nullptr;
}

tools::Result<bool> Rows::Next(const tools::Context& ctx) {
  ClearCurrent();
  if (pending_) {
    current_ = pending_;
    pending_ = nullptr;
    return true;
  }
  if (done_) return false;
  auto r = conn_->NextResult(ctx);
  if (!r) {
    done_ = true;
    return tools::Fail(r.error());
  }
  if (*r == nullptr) {
    done_ = true;
    return false;
  }
  ExecStatusType st = PQresultStatus(*r);
  if (st == PGRES_SINGLE_TUPLE) {
    current_ = *r;
    return true;
  }
  std::optional<tools::Error> err;
  if (st == PGRES_FATAL_ERROR) err = ResultError(*r);
  PQclear(*r);
  for (;;) {
    auto more = conn_->NextResult(ctx);
    if (!more) {
      done_ = true;
      return tools::Fail(err ? *err : more.error());
    }
    if (*more == nullptr) break;
    if (!err && PQresultStatus(*more) == PGRES_FATAL_ERROR) err = ResultError(*more);
    PQclear(*more);
  }
  done_ = true;
  if (err) return tools::Fail(*err);
  return false;
}

bool Rows::IsNull(int col) const {
  return current_ == nullptr || PQgetisnull(current_, 0, col);
}

std::string_view Rows::Text(int col) const {
  if (current_ == nullptr) return {};
  return std::string_view(PQgetvalue(current_, 0, col),
                          static_cast<std::size_t>(PQgetlength(current_, 0, col)));
}

bool Rows::AppendValue(std::string& out, int col) const {
  if (IsNull(col)) {
    out += "null";
    return true;
  }
  return plugin_service::AppendValue(out, columns_[static_cast<std::size_t>(col)].Kind, Text(col));
}

}  // namespace questdb_extractor::plugin_service
