/*
 * Serves a scripted subset of the PostgreSQL frontend/backend protocol on loopback for client
 * tests. Start binds a listener and runs AcceptLoop, which starts one worker thread per client.
 * Each worker runs Startup, then answers simple and extended query messages from options_.script.
 * Recorded queries, start-up parameters, cancelled backend ids and live client descriptors are
 * shared under mu_. Stop shuts down the sockets and joins every thread. RealServerFromEnv instead
 * gathers a real server's settings from the environment.
 */
#include "tools/testing/fake-pg/fake_pg.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tools::testing::fake_pg {
namespace {

// Compared with the code in an eight-byte start-up header; any code not listed here drops the
// connection.
constexpr std::int32_t kProtocol3 = 196608;
constexpr std::int32_t kSslRequest = 80877103;
constexpr std::int32_t kGssRequest = 80877104;
constexpr std::int32_t kCancelRequest = 80877102;

// Loops because recv may return fewer bytes than asked. A signal interruption retries, while an
// error or an orderly close (0) fails, so a partly read message counts as a failure.
bool ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE in the
// test process.
bool WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// memcpy reads four bytes at any alignment, then converts from network byte order.
std::int32_t Int32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<std::int32_t>(ntohl(v));
}

// Builds one backend message: type byte, length, body.
class Msg {
 public:
  // Reserves four zero bytes for the length, which Done fills in.
  explicit Msg(char type) { out_.push_back(type), out_.append(4, '\0'); }
  Msg& I32(std::int32_t v) {
    std::uint32_t n = htonl(static_cast<std::uint32_t>(v));
    out_.append(reinterpret_cast<const char*>(&n), 4);
    return *this;
  }
  Msg& I16(std::int16_t v) {
    std::uint16_t n = htons(static_cast<std::uint16_t>(v));
    out_.append(reinterpret_cast<const char*>(&n), 2);
    return *this;
  }
  Msg& Str(std::string_view s) {
    out_.append(s);
    out_.push_back('\0');
    return *this;
  }
  Msg& Bytes(std::string_view s) {
    out_.append(s);
    return *this;
  }
  // The length counts itself and the body but not the type byte. For Msg('Z').Bytes("I"), out_
  // holds 6 bytes and 5 is written. out_ is moved out, so the Msg is spent after Done.
  std::string Done() {
    std::uint32_t n = htonl(static_cast<std::uint32_t>(out_.size() - 1));
    std::memcpy(out_.data() + 1, &n, 4);
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Each field is a one-letter tag plus a NUL-terminated string, and the final single NUL ends the
// field list; severity fills both the S and V fields.
std::string ErrorMsg(const ServerError& e) {
  return Msg('E')
      .Bytes("S")
      .Str(e.severity)
      .Bytes("V")
      .Str(e.severity)
      .Bytes("C")
      .Str(e.code)
      .Bytes("M")
      .Str(e.message)
      .Bytes(std::string_view("\0", 1))
      .Done();
}

// The count is followed by one entry per column; apart from the name and type oid, every value in
// an entry is fixed.
std::string RowDescription(const std::vector<Column>& cols) {
  Msg m('T');
  m.I16(static_cast<std::int16_t>(cols.size()));
  for (const auto& c : cols)
    m.Str(c.name).I32(0).I16(0).I32(static_cast<std::int32_t>(c.type_oid)).I16(-1).I32(-1).I16(0);
  return m.Done();
}

// A null value is written as length -1 with no bytes. For example, the row {"ab", null} gives
// count 2, then length 2 and "ab", then -1.
std::string DataRow(const Row& row) {
  Msg m('D');
  m.I16(static_cast<std::int16_t>(row.size()));
  for (const auto& v : row) {
    if (!v) {
      m.I32(-1);
    } else {
      m.I32(static_cast<std::int32_t>(v->size())).Bytes(*v);
    }
  }
  return m.Done();
}

std::string Ready() {
  return Msg('Z').Bytes("I").Done();
}

// Reads one frontend message after start-up.
bool ReadMessage(int fd, char* type, std::string* body) {
  char head[5];
  if (!ReadFull(fd, head, 5)) return false;
  *type = head[0];
  std::int32_t len = Int32(head + 1);
  if (len < 4 || len > (1 << 26)) return false;
  body->resize(static_cast<std::size_t>(len - 4));
  return body->empty() || ReadFull(fd, body->data(), body->size());
}

}  // namespace

// Port 0 lets the kernel choose, and getsockname reads the port back. The acceptor gets a raw
// pointer, which stays valid because the destructor joins it through Stop.
Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Fail(fmt::format("fake-pg socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, 64) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(fmt::format("fake-pg listen: {}", std::strerror(errno)));
  }
  s->port_ = ntohs(addr.sin_port);
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

Server::~Server() {
  Stop();
}

void Server::Stop() {
  // exchange lets only the first call through. The acceptor is joined before client_fds_ is read,
  // so no worker can be added after the swap. Shutting down client sockets wakes workers blocked
  // in recv.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::vector<std::string> Server::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

std::vector<std::pair<std::string, std::string>> Server::LastStartupParams() const {
  std::lock_guard lock(mu_);
  return startup_params_;
}

void Server::Record(std::string sql) {
  std::lock_guard lock(mu_);
  queries_.push_back(std::move(sql));
}

// Polls with a 50 ms timeout so stopping_ is rechecked even when no client connects. TCP_NODELAY
// sends small replies without delay. A connection accepted after stopping_ is set is closed rather
// than given a worker.
void Server::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    client_fds_.push_back(fd);
    ++open_;
    // The worker removes its descriptor under mu_ before closing it, so Stop never shuts down a
    // reused descriptor number; open_ counts live workers.
    workers_.emplace_back([this, fd] {
      Serve(fd);
      std::lock_guard l(mu_);
      client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
      ::close(fd);
      --open_;
    });
  }
}

// The id goes into cancelled_, where the worker hanging with that pid finds and removes it.
void Server::HandleCancel(std::int32_t pid) {
  ++cancels_;
  std::lock_guard lock(mu_);
  cancelled_.push_back(pid);
}

// Runs the start-up exchange; false when the connection is to be dropped.
bool Server::Startup(int fd, std::int32_t* pid) {
  for (;;) {
    char head[8];
    if (!ReadFull(fd, head, 8)) return false;
    std::int32_t len = Int32(head);
    std::int32_t code = Int32(head + 4);
    // The length includes the eight header bytes; a length under 8 or over 10000 drops the
    // connection.
    if (len < 8 || len > 10000) return false;
    std::string body(static_cast<std::size_t>(len - 8), '\0');
    if (!body.empty() && !ReadFull(fd, body.data(), body.size())) return false;
    if (code == kSslRequest || code == kGssRequest) {
      if (!WriteFull(fd, "N")) return false;
      continue;
    }
    if (code == kCancelRequest) {
      // Only the first four body bytes are read, as the backend id; a shorter body is ignored.
      if (body.size() >= 8) HandleCancel(Int32(body.data()));
      return false;  // the server closes a cancel connection at once
    }
    if (code != kProtocol3) return false;
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t pos = 0;
    while (pos < body.size() && body[pos] != '\0') {
      std::string key(body.c_str() + pos);
      pos += key.size() + 1;
      std::string value(pos < body.size() ? body.c_str() + pos : "");
      pos += value.size() + 1;
      params.emplace_back(std::move(key), std::move(value));
    }
    {
      std::lock_guard lock(mu_);
      startup_params_ = params;
      *pid = next_pid_++;
    }
    break;
  }
  // With a password set, the server asks for one and expects a 'p' message holding a
  // NUL-terminated string. A mismatch sends a FATAL error that names the start-up "user" and drops
  // the connection.
  if (options_.password) {
    if (!WriteFull(fd, Msg('R').I32(3).Done())) return false;
    char type;
    std::string body;
    if (!ReadMessage(fd, &type, &body) || type != 'p') return false;
    std::string given(body.c_str());
    if (given != *options_.password) {
      std::string user;
      for (const auto& [k, v] : LastStartupParams())
        if (k == "user") user = v;
      WriteFull(fd, ErrorMsg({"FATAL", "28P01",
                              "password authentication failed for user \"" + user + "\""}));
      return false;
    }
  }
  // The whole greeting goes into one buffer: an 'R' message, six fixed 'S' parameters, a 'K'
  // message carrying this session's pid, and ready.
  std::string out = Msg('R').I32(0).Done();
  for (auto [k, v] :
       {std::pair{"server_version", "15.0"}, std::pair{"client_encoding", "UTF8"},
        std::pair{"DateStyle", "ISO, MDY"}, std::pair{"integer_datetimes", "on"},
        std::pair{"standard_conforming_strings", "on"}, std::pair{"TimeZone", "UTC"}}) {
    out += Msg('S').Str(k).Str(v).Done();
  }
  out += Msg('K').I32(*pid).I32(4242).Done();
  out += Ready();
  if (!WriteFull(fd, out)) return false;
  // Counts only sessions whose start-up completed.
  ++sessions_;
  return true;
}

void Server::Serve(int fd) {
  // Startup never runs, so the client waits with no reply; the 50 ms poll lets Stop end the wait.
  if (options_.never_answer) {
    // Hold the connection open and silent until the client leaves or we stop.
    char buf[256];
    while (!stopping_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
    return;
  }
  std::int32_t pid = 0;
  if (!Startup(fd, &pid)) return;

  // Without a script, every statement gets a default Reply.
  const Script script =
      options_.script ? options_.script : [](std::string_view) { return Reply{}; };
  std::optional<Reply> current;  // reply of the unnamed statement
  bool skip_to_sync = false;     // after an error in the extended protocol

  // Waits for a cancel of this backend; false when the client left or we stop.
  auto hang = [&]() {
    // Checks stopping_ and cancelled_, then polls the socket for 20 ms, so a cancel or Stop is
    // noticed within about that time.
    for (;;) {
      if (stopping_.load()) return false;
      {
        std::lock_guard lock(mu_);
        auto it = std::find(cancelled_.begin(), cancelled_.end(), pid);
        if (it != cancelled_.end()) {
          cancelled_.erase(it);
          return true;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        // While the query runs a client can only say goodbye (Terminate) or
        // close; anything else is dropped.
        char type;
        std::string body;
        if (!ReadMessage(fd, &type, &body) || type == 'X') return false;
      }
    }
  };
  // Sends rows, then completion or the scripted error; false when the connection is gone.
  auto send_rows = [&](const Reply& r, bool* failed) {
    std::string out;
    std::size_t n = 0;
    for (const auto& row : r.rows) {
      if (r.row_error && n == r.error_after_rows) break;
      out += DataRow(row);
      ++n;
      if (out.size() > 64 * 1024) {
        if (!WriteFull(fd, out)) return false;
        out.clear();
      }
    }
    if (r.row_error && n == r.error_after_rows) {
      out += ErrorMsg(*r.row_error);
      *failed = true;
    } else {
      out += Msg('C').Str("SELECT " + std::to_string(n)).Done();
    }
    return WriteFull(fd, out);
  };

  // Sync always clears skip_to_sync and answers ready, so after an extended-protocol error every
  // message before the next Sync is ignored.
  for (;;) {
    char type;
    std::string body;
    if (!ReadMessage(fd, &type, &body)) return;
    if (type == 'X') return;
    if (type == 'S') {
      skip_to_sync = false;
      if (!WriteFull(fd, Ready())) return;
      continue;
    }
    if (skip_to_sync) continue;
    switch (type) {
      // Each outcome (parse error, cancelled hang, or rows) ends with the ready message in the
      // same write.
      case 'Q': {
        std::string sql(body.c_str());
        Record(sql);
        Reply r = script(sql);
        std::string out;
        if (r.parse_error) {
          out = ErrorMsg(*r.parse_error);
        } else if (r.hang) {
          if (!hang()) return;
          out = ErrorMsg({"ERROR", "57014", "canceling statement due to user request"});
        } else {
          // The row description is sent on its own before the rows; an empty column list sends
          // rows with no description.
          if (!r.columns.empty() && !WriteFull(fd, RowDescription(r.columns))) return;
          bool failed = false;
          if (!send_rows(r, &failed)) return;
        }
        out += Ready();
        if (!WriteFull(fd, out)) return;
        break;
      }
      case 'P': {
        // statement name, query text, parameter types
        std::size_t name_len = std::strlen(body.c_str());
        // The query text starts after the NUL that ends the statement name. Its reply is held in
        // current, whatever the name, for the following Describe and Execute.
        std::string sql(body.c_str() + name_len + 1);
        Record(sql);
        Reply r = script(sql);
        if (r.parse_error) {
          if (!WriteFull(fd, ErrorMsg(*r.parse_error))) return;
          skip_to_sync = true;
          current.reset();
          break;
        }
        current = std::move(r);
        if (!WriteFull(fd, Msg('1').Done())) return;
        break;
      }
      // Bind is acknowledged without reading its body.
      case 'B':
        if (!WriteFull(fd, Msg('2').Done())) return;
        break;
      case 'D': {
        std::string out;
        // A statement Describe first gets a parameter description with zero parameters, then a row
        // description when current has columns, or 'n' otherwise.
        if (!body.empty() && body[0] == 'S') out += Msg('t').I16(0).Done();
        if (current && !current->columns.empty()) {
          out += RowDescription(current->columns);
        } else {
          out += Msg('n').Done();
        }
        if (!WriteFull(fd, out)) return;
        break;
      }
      case 'E': {
        // Execute sends no ready message; the client's Sync brings it.
        if (!current) {
          if (!WriteFull(fd, Msg('I').Done())) return;
          break;
        }
        if (current->hang) {
          if (!hang()) return;
          if (!WriteFull(fd,
                         ErrorMsg({"ERROR", "57014", "canceling statement due to user request"})))
            return;
          skip_to_sync = true;
          break;
        }
        bool failed = false;
        if (!send_rows(*current, &failed)) return;
        if (failed) skip_to_sync = true;
        break;
      }
      // Flush gets no answer; Close is acknowledged with '3'.
      case 'H':
      case 'C':
        if (type == 'C' && !WriteFull(fd, Msg('3').Done())) return;
        break;
      default:
        // Unknown types get a protocol error, and messages up to the next Sync are skipped.
        WriteFull(fd, ErrorMsg({"ERROR", "08P01", std::string("unsupported message ") + type}));
        skip_to_sync = true;
        break;
    }
  }
}

// Collects all five variables and lists every unset or empty one in a single failure, e.g.
// "ZT_TEST_PG_HOST, ZT_TEST_PG_DB".
Result<RealServer> RealServerFromEnv() {
  RealServer s;
  std::string missing;
  for (auto [name, out] :
       {std::pair{"ZT_TEST_PG_HOST", &s.host}, std::pair{"ZT_TEST_PG_PORT", &s.port},
        std::pair{"ZT_TEST_PG_USER", &s.user}, std::pair{"ZT_TEST_PG_PASSWORD", &s.password},
        std::pair{"ZT_TEST_PG_DB", &s.database}}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
      missing += missing.empty() ? name : std::string(", ") + name;
    } else {
      *out = v;
    }
  }
  if (!missing.empty()) {
    return Fail("the PostgreSQL test server is not configured (" + missing +
                " unset); run: eval \"$(bash scripts/test-peers.sh)\"");
  }
  return s;
}

}  // namespace tools::testing::fake_pg
