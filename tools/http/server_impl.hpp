#pragma once
// The server's own state, shared by the listener (server.cpp), the sessions
// (session.cpp) and the response sinks (response_sinks.cpp). Not part of the
// package's interface: include server.hpp.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/http/log_throttle.hpp"
#include "tools/http/server.hpp"
#include "tools/http/worker_pool.hpp"

namespace tools::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = asio::steady_timer::clock_type;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Session;

// The listener: the bound socket, the I/O threads and the live sessions.
struct Server::Impl {
  Impl(std::shared_ptr<Handler> h, ServerConfig c) : handler(std::move(h)), cfg(std::move(c)) {
    addr = ListenAddress(cfg.host, cfg.port);
    max_header =
        cfg.max_header_size_mib > 0 ? (cfg.max_header_size_mib << 20) : kDefaultMaxHeaderBytes;
  }
  ~Impl() { Destroy(); }

  Status Listen();
  Status Start(const Context& base);
  Status Shutdown(const Context& ctx);
  void Close();
  // Marks the server stopping, closes the listener and returns the live
  // sessions; with cancel_requests, every request's context ends too. Never
  // throws: without memory for the list it returns none, and a listener that
  // cannot be closed for want of memory stops at the next connection (which
  // Register turns away).
  std::optional<std::vector<std::shared_ptr<Session>>> StopAccepting(bool cancel_requests);
  // Shuts every live session's socket down from the calling thread, for when
  // its own I/O thread cannot be asked to close it (no memory for the ask):
  // its reads and writes end there, and with them the session.
  void ShutDownSockets();
  void Destroy();
  asio::awaitable<void> AcceptLoop();
  void LogAcceptFailure(const beast::error_code& ec);
  bool Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  bool Stopping() const { return stopping.load(); }

  // Declared before the I/O context: alive while its handlers are destroyed.
  std::shared_ptr<Handler> handler;
  ServerConfig cfg;
  std::string addr;
  std::int64_t max_header = kDefaultMaxHeaderBytes;
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<Session*, std::weak_ptr<Session>> sessions;
  std::atomic<bool> stopping{false};
  bool listening = false;
  bool started = false;
  bool destroyed = false;
  std::optional<Error> accept_error;
  std::uint16_t port = 0;
  Context serve_ctx;        // every request Context derives from it
  CancelFunc cancel_serve;  // ends them all (Close)

  // One I/O context per I/O thread, each run by its thread alone. ioc also
  // runs the acceptor; connections are spread over all of them in turn. The
  // I/O threads still meet at two locks: mu, when a session is registered or
  // ends, and the worker pool's own, when a request is handed to a worker.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> more_iocs;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> io_threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t next_ioc = 0;  // accept loop only
  LogThrottle accept_log;    // accept loop only
  // For tests: an error it returns fails the accept of a waiting connection,
  // which stays in the backlog, as when descriptors run out (which a test
  // process under a sanitizer cannot afford: its checks need descriptors).
  std::function<beast::error_code()> accept_fault;
  // Destroyed before the I/O context.
  WorkerPool pool{std::chrono::seconds(30), cfg.error_log};
};

}  // namespace tools::http
