#pragma once
// One connection of the server (see the invariants below). Internal to the
// server.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "tools/http/request_context.hpp"
#include "tools/http/request_parser.hpp"
#include "tools/http/server_impl.hpp"

namespace tools::http {

struct Exchange;

// "address:port", an IPv6 address in brackets.
std::string EndpointText(const tcp::endpoint& ep);

// One connection, served by a coroutine on one I/O thread. What holds:
// - Lifetime: the session owns itself through shared_from_this. Its
//   coroutine, every pending operation's handler and every Exchange of a
//   request in flight hold it; it ends (socket closed, unregistered from the
//   server) when its loop ends and the last of them lets go.
// - Threads: every member below "touched only on the session's I/O thread" is
//   read and written there alone, the timers included. A handler's thread
//   touches the socket only through TrySend (under fd_mu, never while an
//   asynchronous write is queued) and reports its end by posting to the I/O
//   thread (ReportDone). A stop asks the I/O thread to close the socket; only
//   when it has no memory to ask does it shut the socket down itself
//   (ShutDownSocket, under fd_mu), which ends the session's traffic there.
// - Ends: the end of every job reaches the session, whatever failed. Its
//   report is posted in done_room, memory the session holds from its start
//   (one job at a time, and the room is free again before the report runs),
//   so the post itself cannot fail for want of memory; a session never waits
//   for a time-out, or for good, because a signal was lost. The same holds for
//   the watch and for a write a handler hands over: a failure on the I/O
//   thread ends them with an error, never with a flag left set.
// - Order: one request is read, served and answered before the next one is
//   read; bytes of later requests that arrive meanwhile wait in `carry`, so
//   answers leave in the order of their requests and never interleave.
// - Time: between requests only the read time-out runs; from a request's
//   first byte to the last byte of its answer, every step must move within
//   the progress bound (and the kernel's user time-out covers bytes already
//   handed to it).
// - Watch: while a worker serves a request one read is pending on the socket
//   (StartWatch), so a client that leaves cancels the request's Context at
//   once; the loop waits for that read to finish before reading the next
//   request.
struct Session : std::enable_shared_from_this<Session> {
  // sock belongs to ioc.
  Session(Server::Impl* s, asio::io_context& ioc, tcp::socket sock)
      : server(s),
        io_exec(ioc.get_executor()),
        stream(std::move(sock)),
        done_timer(stream.get_executor()),
        watch_timer(stream.get_executor()) {
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = EndpointText(ep);
  }

  ~Session() {
    // A session normally unregisters when its coroutine ends; one whose
    // coroutine was dropped (an exception out of an I/O operation) must not
    // keep Shutdown waiting.
    server->Unregister(this);
  }

  asio::awaitable<void> Run();
  asio::awaitable<void> Loop();
  // Reads the next request into out; false when the connection cannot serve
  // it (the client left or stalled, or the request was refused).
  asio::awaitable<bool> ReadRequest(beast::flat_buffer& buffer, Request& out);
  // The request line and headers: the progress bound runs from the first byte.
  asio::awaitable<beast::error_code> ReadHead(beast::flat_buffer& buffer,
                                              detail::RequestParser& parser,
                                              Clock::time_point read_deadline);
  // The body: every read must bring bytes within the progress bound.
  asio::awaitable<beast::error_code> ReadBody(beast::flat_buffer& buffer,
                                              detail::RequestParser& parser,
                                              Clock::time_point read_deadline);
  // Answers status and text, closes the sending side and drains the client's
  // bytes for a moment.
  asio::awaitable<void> Refuse(int status, std::string_view text);
  // The refusal a failed read of a request deserves, if any.
  asio::awaitable<void> RefuseFailedRead(const beast::error_code& ec,
                                         const detail::RequestParser& parser);
  // Writes all of bytes: each write must move within the progress bound, the
  // whole within the write time-out (when set).
  asio::awaitable<beast::error_code> Write(std::string_view bytes);
  void StartWatch(std::shared_ptr<Exchange> ex);
  // Tells the session, from the job's thread, that its job has ended; keep:
  // the connection can serve another request. Cannot fail.
  static void ReportDone(std::shared_ptr<Session> self, bool keep) noexcept;
  // Serves rc on a worker; the session waits until it is done. False when the
  // connection cannot serve another request.
  asio::awaitable<bool> ServeOnWorker(std::unique_ptr<RequestContext> rc, CancelFunc cancel,
                                      const beast::flat_buffer& buffer);
  // The earlier of now + the progress bound and deadline.
  Clock::time_point ProgressDeadline(Clock::time_point deadline) const {
    return std::min(deadline, Clock::now() + server->cfg.progress_timeout);
  }
  void ExpiresAt(Clock::time_point t) {
    if (t == Clock::time_point::max()) {
      stream.expires_never();
    } else {
      stream.expires_at(t);
    }
  }
  // Any thread: ends the connection's traffic without closing the socket,
  // which its I/O thread then does as the session ends.
  void ShutDownSocket() {
    std::lock_guard lock(fd_mu);
    if (!stream.socket().is_open()) return;
    ::shutdown(stream.socket().native_handle(), SHUT_RDWR);
  }
  // Runs on the session's I/O thread.
  void CloseSocket() {
    std::lock_guard lock(fd_mu);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  enum class TrySendResult { kAll, kPartial, kFailed };
  // Writes what the socket takes now of first and then second, without
  // waiting, from a handler's thread: `sent` is the count written of both
  // (the errno on kFailed). Only one write is ever in progress on a
  // connection (the handler's thread waits for each), so bytes never
  // interleave; fd_mu keeps the descriptor from being closed (and reused)
  // meanwhile.
  TrySendResult TrySend(std::string_view first, std::string_view second, std::size_t& sent) {
    sent = 0;
    std::lock_guard lock(fd_mu);
    // A closed socket, or an earlier write still in progress (its sender gave
    // up waiting when its Context ended): the asynchronous path queues behind it.
    if (async_writes.load() > 0 || !stream.socket().is_open()) return TrySendResult::kPartial;
    const int fd = stream.socket().native_handle();
    const std::size_t total = first.size() + second.size();
    while (sent < total) {
      std::array<iovec, 2> iov{};
      std::size_t n_iov = 0;
      if (sent < first.size()) {
        iov[n_iov++] = {const_cast<char*>(first.data()) + sent, first.size() - sent};
        if (!second.empty()) iov[n_iov++] = {const_cast<char*>(second.data()), second.size()};
      } else {
        const std::size_t off = sent - first.size();
        iov[n_iov++] = {const_cast<char*>(second.data()) + off, second.size() - off};
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n_iov;
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TrySendResult::kPartial;
      sent = n < 0 ? static_cast<std::size_t>(errno) : static_cast<std::size_t>(EPIPE);
      return TrySendResult::kFailed;
    }
    return TrySendResult::kAll;
  }

  Server::Impl* server;
  // The session's I/O thread, as its context's own executor type: a post to
  // it takes its memory from the handler's allocator, where the type-erased
  // executor of the stream would take it from the heap.
  asio::io_context::executor_type io_exec;
  beast::tcp_stream stream;
  std::string remote;
  // State below is touched only on the session's I/O thread.
  bool idle = false;
  bool handler_done = false;
  bool reuse = false;
  bool watch_active = false;
  // Bytes of a later request were already read when the handler started.
  bool pipelined = false;
  // The client has closed its sending side: no request follows those read.
  bool read_eof = false;
  // Bytes the client sent while a handler ran could not be kept (no memory):
  // the connection ends after the current answer.
  bool lost_bytes = false;
  asio::steady_timer done_timer;
  asio::steady_timer watch_timer;
  std::array<char, 4096> watch_buf{};
  std::string carry;
  std::mutex fd_mu;  // see TrySend
  std::atomic<int> async_writes{0};
  // Where ReportDone's post is made (see Ends).
  alignas(std::max_align_t) std::array<std::byte, 256> done_room{};
};

}  // namespace tools::http
