#pragma once
// Helpers shared by the tests of this package: a plain blocking client, a
// server on a port of its own choosing, and a record bound from JSON.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>

#include "tools/http/router.hpp"
#include "tools/http/server.hpp"
#include "tools/testing/fake-http/loopback.hpp"

namespace tools::http::test_support {

struct Rec {
  std::string Name;
  std::int64_t Count = 0;
};
inline auto JsonFields(std::type_identity<Rec>) {
  return std::tuple{json::Field("name", &Rec::Name), json::Field("count", &Rec::Count)};
}

// A plain blocking client with a receive time-out, so a missing byte fails the
// test instead of hanging it.
class Client {
 public:
  // receive_buffer, when set, keeps the kernel from taking more than that of
  // an answer the client does not read.
  explicit Client(std::uint16_t port,
                  std::chrono::seconds receive_timeout = std::chrono::seconds(5),
                  int receive_buffer = 0)
      : fd_(tools::testing::ConnectLoopback(port, receive_timeout, receive_buffer)),
        connected_(fd_ >= 0) {}
  ~Client() { Close(); }
  bool Connected() const { return connected_; }
  // The client's own port.
  std::uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until buf_ holds needle; false on time-out or close.
  bool ReadUntil(std::string_view needle) {
    while (buf_.find(needle) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  bool ReadSome() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  struct Response {
    int status = 0;
    std::string body;
    std::string connection;
    bool ok = false;
  };
  Response ReadResponse() {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    Response out;
    while (true) {
      boost::beast::error_code ec;
      if (!buf_.empty()) {
        auto n = p.put(boost::asio::buffer(buf_), ec);
        buf_.erase(0, n);
        if (p.is_done()) break;
        if (ec && ec != bhttp::error::need_more) return out;
        if (!ec && n > 0) continue;
      }
      if (!ReadSome()) {
        if (!p.got_some()) return out;
        p.put_eof(ec);
        if (!p.is_done()) return out;
        break;
      }
    }
    out.status = static_cast<int>(p.get().result_int());
    out.body = p.get().body();
    out.connection = std::string(p.get()[bhttp::field::connection]);
    out.ok = true;
    return out;
  }
  // True when the server closed the connection (reads end of stream).
  bool SeesClose() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // The same without waiting: true once the server has closed (or reset) it.
  bool ClosedNow() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  std::string& Buffer() { return buf_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

inline std::string Get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}\r\n", target, extra);
}

// The server's side of the loopback connection from client_port to
// server_port, as the kernel's table lists it.
struct ServerSide {
  unsigned state = 0;  // 1: established
  long unread = 0;     // bytes received that the server has not read yet
};
inline std::optional<ServerSide> FindServerSide(std::uint16_t server_port,
                                                std::uint16_t client_port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return std::nullopt;
  char line[512];
  std::optional<ServerSide> found;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x %lx:%lx", &local_port, &remote_port, &state, &tx,
                    &rx) == 5 &&
        local_port == server_port && remote_port == client_port) {
      found = ServerSide{state, static_cast<long>(rx)};
    }
  }
  std::fclose(f);
  return found;
}

// True while the server's side of the loopback connection from client_port
// to server_port is established. A client that never reads cannot see the
// server close (the end of stream waits behind the unread answer), so its
// tests watch the server's side in the kernel's table instead.
inline bool ServerSideEstablished(std::uint16_t server_port, std::uint16_t client_port) {
  auto side = FindServerSide(server_port, client_port);
  return side && side->state == 1;
}

// The bytes the server has not read yet on that side (-1 when not listed).
inline long ServerSideUnread(std::uint16_t server_port, std::uint16_t client_port) {
  auto side = FindServerSide(server_port, client_port);
  return side ? side->unread : -1;
}

class ServerFixture {
 public:
  explicit ServerFixture(std::shared_ptr<Engine> e, ServerConfig cfg = {},
                         Context base = Context::Background()) {
    cfg.port = 0;
    server_ = NewServer(std::move(e), cfg);
    auto st = server_->Listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    port_ = server_->Port();
    thread_ = std::thread([this, base] { result_ = server_->Start(base); });
  }
  ~ServerFixture() {
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
    // The fixture's server stops either way: the join below waits for it.
    Ignore(server_->Shutdown(ctx));
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  Server& S() { return *server_; }
  void Join() { thread_.join(); }
  const Status& Result() const { return result_; }

 private:
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  Status result_;
};

}  // namespace tools::http::test_support
