#include "tools/http/server.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "tools/http/request_parser.hpp"
#include "tools/http/worker_pool.hpp"

namespace tools::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Clock = asio::steady_timer::clock_type;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string ListenAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos && !(host.starts_with("[") && host.ends_with("]"))) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

namespace {

// Bytes read from the socket while a handler runs (a pipelined request) are
// kept up to this size; beyond it the session stops watching the socket.
constexpr std::size_t kMaxCarry = 64 * 1024;
// Room for each read of a request body (Beast reads at most 64 KiB at once).
constexpr std::size_t kBodyReadBytes = 64 * 1024;

// Runs an I/O thread's context until it is stopped. An exception out of an
// operation's handler (an allocation that fails inside a read, say) ends only
// the connection whose operation it was: its coroutine is dropped, and the
// thread goes on serving the others instead of ending the process.
void RunIoContext(asio::io_context& ioc) {
  // Named so that a look at the process's threads (top -H, a debugger) tells
  // the threads that must never wait from the workers.
  ::pthread_setname_np(::pthread_self(), std::string(kIOThreadName).c_str());
  while (true) {
    try {
      ioc.run();
      return;
    } catch (...) {
    }
  }
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string Refusal(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      status, text, fmt::formatted_size("{} {}", status, text), fmt::format("{} {}", status, text));
}

// Now plus limit; no deadline for a limit of 0, nor for one longer than the
// clock can count (the sum would overflow into the past).
Clock::time_point DeadlineAfter(std::chrono::seconds limit) {
  if (limit.count() <= 0) return Clock::time_point::max();
  const auto now = Clock::now();
  if (limit >= std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + limit;
}

// The progress bound as TCP_USER_TIMEOUT takes it (milliseconds, 0 = none).
int UserTimeoutMs(std::chrono::milliseconds bound) {
  return static_cast<int>(std::clamp<std::int64_t>(bound.count(), 1, INT_MAX));
}

bool IsParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

struct Session;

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
  // sessions; with cancel_requests, every request's context ends too.
  std::vector<std::shared_ptr<Session>> StopAccepting(bool cancel_requests);
  void Destroy();
  asio::awaitable<void> AcceptLoop();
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

  // One I/O context per I/O thread, each run by its thread alone: no lock is
  // shared between the threads on the I/O path. ioc also runs the acceptor;
  // connections are spread over all of them in turn.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> more_iocs;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> io_threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t next_ioc = 0;  // accept loop only
  WorkerPool pool;           // destroyed before the I/O context
};

// One request in flight on a connection: where its answer goes.
struct Exchange : detail::ResponseSink, std::enable_shared_from_this<Exchange> {
  Exchange(std::shared_ptr<Session> s, CancelFunc c)
      : session(std::move(s)), cancel(std::move(c)) {}
  Status Send(const Context& ctx, std::string bytes) override;
  bool ClientGone() const override { return client_gone.load(); }
  bool Closing() const override;
  void Gone() {
    client_gone = true;
    cancel();
  }

  std::shared_ptr<Session> session;
  CancelFunc cancel;
  std::atomic<bool> client_gone{false};
  std::mutex mu;
  std::condition_variable_any cv;
};

// One connection, served by a coroutine on one I/O thread. What holds:
// - Lifetime: the session owns itself through shared_from_this. Its
//   coroutine, every pending operation's handler and every Exchange of a
//   request in flight hold it; it ends (socket closed, unregistered from the
//   server) when its loop ends and the last of them lets go.
// - Threads: every member below "touched only on the session's I/O thread" is
//   read and written there alone. A handler's thread touches the socket only
//   through TrySend (under fd_mu, never while an asynchronous write is queued)
//   and reports its end by posting to the I/O thread.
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
  Session(Server::Impl* s, tcp::socket sock)
      : server(s),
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
  // Runs on the session's I/O thread.
  void CloseSocket() {
    std::lock_guard lock(fd_mu);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  enum class TrySendResult { kAll, kPartial, kFailed };
  // Writes what the socket takes now without waiting, from a handler's
  // thread: `sent` is the count written (the errno on kFailed). Only one
  // write is ever in progress on a connection (the handler's thread waits for
  // each), so bytes never interleave; fd_mu keeps the descriptor from being
  // closed (and reused) meanwhile.
  TrySendResult TrySend(std::string_view bytes, std::size_t& sent) {
    sent = 0;
    std::lock_guard lock(fd_mu);
    // A closed socket, or an earlier write still in progress (its sender gave
    // up waiting when its Context ended): the asynchronous path queues behind it.
    if (async_writes.load() > 0 || !stream.socket().is_open()) return TrySendResult::kPartial;
    const int fd = stream.socket().native_handle();
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
  asio::steady_timer done_timer;
  asio::steady_timer watch_timer;
  std::array<char, 4096> watch_buf{};
  std::string carry;
  std::mutex fd_mu;  // see TrySend
  std::atomic<int> async_writes{0};
};

bool Exchange::Closing() const {
  return session->server->Stopping();
}

// The answer of a request served on the I/O thread: collected whole and
// written by the session once the chain has returned, so nothing on the I/O
// thread ever waits for the socket.
struct InlineSink : detail::ResponseSink {
  explicit InlineSink(const Server::Impl* s) : server(s) {}
  Status Send(const Context&, std::string bytes) override {
    if (out.empty()) {
      out = std::move(bytes);
    } else {
      out.append(bytes);
    }
    return {};
  }
  bool ClientGone() const override { return false; }
  bool Closing() const override { return server->Stopping(); }
  bool OnIOThread() const override { return true; }

  const Server::Impl* server;
  std::string out;
};

Status Exchange::Send(const Context& ctx, std::string bytes) {
  if (auto err = ctx.Err()) return Fail(err->Wrap("http Server Send failed"));
  // A client that only half-closed still reads: the end of the answer is
  // attempted even after its end of stream (its Context has ended, so
  // streamed writes stop above).
  struct Op {
    std::string bytes;
    bool done = false;
    beast::error_code ec;
  };
  // First try to hand the bytes to the kernel straight from this thread: a
  // short answer usually fits the socket buffer, and then needs no trip
  // through the I/O thread. The rest (or all, when the buffer is full) goes
  // the asynchronous way, with the write time-out.
  std::size_t sent = 0;
  switch (session->TrySend(bytes, sent)) {
    case Session::TrySendResult::kAll:
      return {};
    case Session::TrySendResult::kFailed: {
      Gone();  // the connection is unusable
      return Fail(fmt::format("http Server Send failed: {}",
                              std::error_code(sent, std::system_category()).message()));
    }
    case Session::TrySendResult::kPartial:
      break;
  }
  auto op = std::make_shared<Op>();
  op->bytes = std::move(bytes);
  if (sent > 0) op->bytes.erase(0, sent);
  auto self = shared_from_this();
  ++session->async_writes;
  asio::co_spawn(
      session->stream.get_executor(),
      [self, op]() -> asio::awaitable<void> {
        auto ec = co_await self->session->Write(op->bytes);
        --self->session->async_writes;
        if (ec) self->Gone();  // the connection is unusable
        std::lock_guard lock(self->mu);
        op->done = true;
        op->ec = ec;
        self->cv.notify_all();
      },
      asio::detached);
  std::unique_lock lock(mu);
  if (!ctx.Wait(cv, lock, [&] { return op->done; })) {
    return Fail(ctx.Err().value_or(Error("context canceled")).Wrap("http Server Send failed"));
  }
  if (op->ec) return Fail(fmt::format("http Server Send failed: {}", op->ec.message()));
  return {};
}

void Session::StartWatch(std::shared_ptr<Exchange> ex) {
  watch_active = true;
  auto self = shared_from_this();
  stream.socket().async_read_some(
      asio::buffer(watch_buf), [self, ex](beast::error_code ec, std::size_t n) {
        if (!ec) {
          self->carry.append(self->watch_buf.data(), n);
          if (self->carry.size() < kMaxCarry && !self->handler_done) {
            self->StartWatch(ex);
            return;
          }
        } else if (ec == asio::error::eof && (self->pipelined || !self->carry.empty())) {
          // The client sent further requests and then closed its
          // sending side: it waits for their answers, which are
          // written in order before the connection closes.
          self->read_eof = true;
        } else if (ec != asio::error::operation_aborted) {
          // End of stream right after this request, or a broken
          // connection: the client is gone.
          self->read_eof = true;
          ex->Gone();
        }
        self->watch_active = false;
        self->watch_timer.cancel();
      });
}

asio::awaitable<beast::error_code> Session::Write(std::string_view bytes) {
  const auto deadline = DeadlineAfter(server->cfg.write_timeout);
  beast::error_code ec;
  while (!bytes.empty()) {
    ExpiresAt(ProgressDeadline(deadline));
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream.async_write_some(asio::buffer(bytes), kTuple);
    if (ec) break;
    bytes.remove_prefix(n);
  }
  stream.expires_never();
  co_return ec;
}

namespace {

// Fills the path and the query of out from its target (origin, absolute or
// asterisk form); false when the target is malformed.
bool SplitTarget(Request& out) {
  std::string_view target = out.target;
  std::string_view raw_path;
  if (target.starts_with("/")) {
    std::size_t q = target.find('?');
    raw_path = target.substr(0, q);
    if (q != std::string_view::npos) out.raw_query = std::string(target.substr(q + 1));
  } else if (target == "*") {
    raw_path = "*";
  } else {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return false;
    raw_path = std::string_view(u->encoded_path().data(), u->encoded_path().size());
    if (raw_path.empty()) raw_path = "/";
    if (u->has_query()) out.raw_query = std::string(u->encoded_query());
  }
  auto path = PercentDecode(raw_path, false);
  if (!path) return false;
  out.path = std::move(*path);
  return true;
}

}  // namespace

asio::awaitable<beast::error_code> Session::ReadHead(beast::flat_buffer& buffer,
                                                     detail::RequestParser& parser,
                                                     Clock::time_point read_deadline) {
  beast::error_code ec;
  if (read_eof) {
    // The client has closed its sending side: all it sent is in the buffer,
    // and a read of the socket meets that end again at once. It is read
    // without waiting, since Asio would wait for a readiness event that never
    // comes after an end of stream it has already reported.
    bhttp::read_header(stream.socket(), buffer, parser, ec);
    co_return ec;
  }
  if (buffer.size() == 0) {
    // Between requests the connection waits as long as the read time-out
    // lets it (without one, for as long as the client likes); the progress
    // bound starts with the first byte of the request.
    ExpiresAt(read_deadline);
    auto [rec, n] =
        co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
    buffer.commit(n);
    ec = rec;
  }
  if (!ec) {
    // The whole head within the bound: a client that sends a byte now and
    // then would otherwise hold the connection for as long as the header
    // limit allows.
    ExpiresAt(ProgressDeadline(read_deadline));
    std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  }
  co_return ec;
}

asio::awaitable<beast::error_code> Session::ReadBody(beast::flat_buffer& buffer,
                                                     detail::RequestParser& parser,
                                                     Clock::time_point read_deadline) {
  // Each read takes at most the buffer's free room, which after a header is
  // a few hundred bytes: a large body would cost one system call and one
  // parser step per 512 bytes. Room for large reads while the body comes in,
  // given back afterwards so an idle connection holds little.
  const bool grown = buffer.capacity() < kBodyReadBytes;
  if (grown) buffer.reserve(kBodyReadBytes);
  beast::error_code ec;
  if (read_eof) {
    bhttp::read(stream.socket(), buffer, parser, ec);
  } else {
    // Every read of the body must bring bytes within the bound.
    while (!ec && !parser.is_done()) {
      ExpiresAt(ProgressDeadline(read_deadline));
      std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    }
  }
  if (grown && buffer.size() == 0) buffer.shrink_to_fit();
  co_return ec;
}

asio::awaitable<void> Session::Refuse(int status, std::string_view text) {
  const auto limit =
      server->cfg.write_timeout.count() > 0 ? server->cfg.write_timeout : std::chrono::seconds(5);
  stream.expires_at(ProgressDeadline(DeadlineAfter(limit)));
  std::string bytes = Refusal(status, text);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  if (wec) co_return;
  // Read and drop what the client is still sending for a moment, so that
  // closing with unread data does not reset the connection before the
  // client has read the refusal.
  beast::error_code ec2;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec2);
  if (read_eof) co_return;  // the client sends nothing more
  std::array<char, 16384> scratch;
  std::size_t drained = 0;
  stream.expires_after(std::chrono::seconds(1));
  while (drained < (8u << 20)) {
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    drained += rn;
  }
}

asio::awaitable<void> Session::RefuseFailedRead(const beast::error_code& ec,
                                                const detail::RequestParser& parser) {
  if (parser.refusal_status() == 503) {
    co_await Refuse(503, "Service Unavailable");
  } else if (parser.refusal_status() == 501) {
    co_await Refuse(501, "Not Implemented");
  } else if (ec == bhttp::error::header_limit) {
    co_await Refuse(431, "Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit) {
    co_await Refuse(413, "Request Entity Too Large");
  } else if (parser.refusal_status() != 0 || IsParseError(ec)) {
    co_await Refuse(400, "Bad Request");
  }
  // Else the client left or stalled: nothing to answer.
}

asio::awaitable<bool> Session::ReadRequest(beast::flat_buffer& buffer, Request& out) {
  detail::RequestParser parser(out);
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::int64_t>(server->max_header, UINT32_MAX)));
  parser.body_limit(server->cfg.max_body_bytes);
  if (!carry.empty()) {
    auto n = asio::buffer_copy(buffer.prepare(carry.size()), asio::buffer(carry));
    buffer.commit(n);
    carry.clear();
  }
  const auto read_deadline = DeadlineAfter(server->cfg.read_timeout);
  idle = true;
  beast::error_code ec = co_await ReadHead(buffer, parser, read_deadline);
  idle = false;
  if (!ec && !parser.is_done()) {
    // Clients that wait for permission before sending a body get it now.
    if (out.version >= 11 && EqualFold(out.headers.Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (co_await Write(kContinue)) co_return false;
    }
    ec = co_await ReadBody(buffer, parser, read_deadline);
  }
  stream.expires_never();
  if (ec) {
    co_await RefuseFailedRead(ec, parser);
    co_return false;
  }
  out.keep_alive = parser.keep_alive();
  out.remote_addr = remote;
  if (!SplitTarget(out)) {
    co_await Refuse(400, "Bad Request");
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Session::Run() {
  auto self = shared_from_this();
  try {
    co_await Loop();
  } catch (...) {
    // Nothing may leave a session registered: Shutdown waits for them.
  }
  CloseSocket();
  server->Unregister(this);
}

asio::awaitable<void> Session::Loop() {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  while (!server->Stopping()) {
    Request req;
    if (!co_await ReadRequest(buffer, req)) break;

    auto [rctx, cancel] = server->serve_ctx.WithCancel();
    auto rc = std::make_unique<RequestContext>(std::move(req), rctx, nullptr);
    if (server->handler->Resolve(*rc)) {
      // A route that never blocks runs here, on the I/O thread.
      InlineSink sink(server);
      rc->SetSink(&sink);
      bool keep = false;
      bool to_worker = false;
      try {
        server->handler->ServeHTTP(*rc);
        to_worker = rc->MovedToWorker();
        if (!to_worker) {
          cancel();
          keep = rc->FinishResponse();
        }
      } catch (...) {
        // Reporting the failure may wait, which this thread must not: the
        // worker path answers it, as it answers a failure of any other route.
        to_worker = true;
      }
      cancel();
      if (to_worker) {
        // The request as it arrived runs again on a worker; nothing of this
        // run has been written.
        Request again = rc->TakeRequest();
        rc.reset();
        std::tie(rctx, cancel) = server->serve_ctx.WithCancel();
        rc = std::make_unique<RequestContext>(std::move(again), rctx, nullptr);
        server->handler->Resolve(*rc);
        if (!co_await ServeOnWorker(std::move(rc), cancel, buffer)) break;
        continue;
      }
      rc.reset();
      if (!sink.out.empty() && co_await Write(sink.out)) break;
      if (!keep) break;
      continue;
    }
    if (!co_await ServeOnWorker(std::move(rc), cancel, buffer)) break;
  }
}

asio::awaitable<bool> Session::ServeOnWorker(std::unique_ptr<RequestContext> rc, CancelFunc cancel,
                                             const beast::flat_buffer& buffer) {
  auto self = shared_from_this();
  auto ex = std::make_shared<Exchange>(self, std::move(cancel));
  rc->SetSink(ex.get());
  handler_done = false;
  reuse = false;
  done_timer.expires_at(asio::steady_timer::time_point::max());
  pipelined = buffer.size() > 0;
  if (!read_eof) StartWatch(ex);
  server->pool.Submit([self, ex, rc = std::move(rc)]() mutable {
    bool keep = false;
    try {
      self->server->handler->ServeHTTP(*rc);
      ex->cancel();  // the handler has returned; its answer is still sent
      keep = rc->FinishResponse();
    } catch (...) {
      // A handler failure that no middleware caught: the connection is
      // dropped without an answer.
      keep = false;
    }
    rc.reset();
    ex->cancel();
    asio::post(self->stream.get_executor(), [self, keep] {
      self->handler_done = true;
      self->reuse = keep;
      self->done_timer.cancel();
    });
  });
  while (!handler_done) co_await done_timer.async_wait(kTuple);
  if (watch_active) {
    beast::error_code ec;
    stream.socket().cancel(ec);
    while (watch_active) {
      watch_timer.expires_at(asio::steady_timer::time_point::max());
      co_await watch_timer.async_wait(kTuple);
    }
  }
  co_return reuse && !ex->ClientGone();
}

// ---- server ------------------------------------------------------------------------

Status Server::Impl::Listen() {
  std::lock_guard lock(mu);
  if (listening) return {};
  if (destroyed || stopping)
    return Fail(Error::WithPayload(std::string(kServerClosedText), ServerClosed{}));
  if (cfg.port < 0 || cfg.port > 65535) {
    // Cut to 16 bits it would name another port, one nobody configured.
    return Fail(fmt::format("listen tcp {}: port {} out of range 0-65535", addr, cfg.port));
  }
  const auto port_number = static_cast<unsigned short>(cfg.port);
  beast::error_code ec;
  std::string host = cfg.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), port_number);
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, port_number);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, std::to_string(cfg.port), ec);
      if (ec || results.empty()) {
        return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host,
                                ec ? ec.message() : "no address"));
      }
      ep = results.begin()->endpoint();
    }
  }
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
  }
  port = acceptor.local_endpoint(ec).port();
  listening = true;
  return {};
}

bool Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  sessions.emplace(s.get(), s);
  return true;
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  cv.notify_all();
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  asio::steady_timer backoff(ioc);
  while (!stopping) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little, as a busy server must.
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    beast::error_code opt_ec;
    sock.set_option(tcp::no_delay(true), opt_ec);  // chunks leave at once
    // An answer the kernel took whole is written as far as the session can
    // tell, yet its bytes may never leave (a client that does not read keeps
    // its window shut): the kernel ends such a connection after the progress
    // bound, and the session's pending read sees it.
    sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(
                        UserTimeoutMs(cfg.progress_timeout)),
                    opt_ec);
    // The connection moves to the next I/O context in turn; a session's
    // handlers run on its context's only thread, so they are serialised.
    asio::io_context& target = next_ioc == 0 ? ioc : *more_iocs[next_ioc - 1];
    next_ioc = (next_ioc + 1) % (more_iocs.size() + 1);
    if (&target != &ioc) {
      auto protocol = sock.local_endpoint(opt_ec).protocol();
      if (opt_ec) continue;  // already gone
      int fd = sock.release(opt_ec);
      if (opt_ec) continue;
      tcp::socket moved(target);
      moved.assign(protocol, fd, opt_ec);
      if (opt_ec) {
        ::close(fd);
        continue;
      }
      sock = std::move(moved);
    }
    try {
      auto s = std::make_shared<Session>(this, std::move(sock));
      if (!Register(s)) {
        s->CloseSocket();
        break;
      }
      // The session is held until its coroutine has started on its own thread.
      asio::co_spawn(
          s->stream.get_executor(), [s]() -> asio::awaitable<void> { co_await s->Run(); },
          asio::detached);
    } catch (const std::bad_alloc&) {
      // No memory for this connection: it is closed (with its socket), and
      // the server keeps accepting.
    }
  }
}

Status Server::Impl::Start(const Context& base) {
  if (auto st = Listen(); !st) return st;
  {
    std::lock_guard lock(mu);
    if (started) return Fail("http: Server already started");
    started = true;
    if (stopping) return Fail(Error::WithPayload(std::string(kServerClosedText), ServerClosed{}));
    std::tie(serve_ctx, cancel_serve) = base.WithCancel();
    unsigned n =
        cfg.io_threads ? cfg.io_threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < n; ++i) {
      more_iocs.push_back(std::make_unique<asio::io_context>(1));
      // Sets up the context's socket service (and its reactor) before its
      // thread runs: the thread then waits in the reactor, not for work.
      tcp::socket probe(*more_iocs.back());
    }
    work.push_back(asio::make_work_guard(ioc));
    for (auto& c : more_iocs) work.push_back(asio::make_work_guard(*c));
    asio::co_spawn(acceptor.get_executor(), AcceptLoop(), asio::detached);
    io_threads.emplace_back([this] { RunIoContext(ioc); });
    for (auto& c : more_iocs) io_threads.emplace_back([c = c.get()] { RunIoContext(*c); });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stopping.load(); });
  return Fail(Error::WithPayload(std::string(kServerClosedText), ServerClosed{}));
}

std::vector<std::shared_ptr<Session>> Server::Impl::StopAccepting(bool cancel_requests) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
    if (cancel_requests && cancel_serve) cancel_serve();
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  asio::post(acceptor.get_executor(), [this] {
    beast::error_code ec;
    acceptor.close(ec);
  });
  return live;
}

Status Server::Impl::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Session>> live = StopAccepting(false);
  // Idle connections go now; busy ones close after their answer.
  for (auto& s : live) {
    asio::post(s->stream.get_executor(), [s] {
      if (s->idle) s->CloseSocket();
    });
  }
  std::unique_lock lock(mu);
  if (!ctx.Wait(cv, lock, [&] { return sessions.empty(); })) {
    return Fail(ctx.Err().value_or(Error("context canceled")));
  }
  return {};
}

void Server::Impl::Close() {
  std::vector<std::shared_ptr<Session>> live = StopAccepting(true);
  for (auto& s : live) {
    asio::post(s->stream.get_executor(), [s] { s->CloseSocket(); });
  }
}

void Server::Impl::Destroy() {
  {
    std::lock_guard lock(mu);
    if (destroyed) return;
  }
  Close();
  {
    // Handlers see their Context end; wait until their sessions are gone.
    std::unique_lock lock(mu);
    destroyed = true;
    if (!io_threads.empty()) cv.wait(lock, [&] { return sessions.empty(); });
  }
  work.clear();
  ioc.stop();
  for (auto& c : more_iocs) c->stop();
  for (auto& t : io_threads) t.join();
  io_threads.clear();
  pool.Stop();
}

// ---- facade ------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
  impl_->Destroy();
}
const std::string& Server::Addr() const {
  return impl_->addr;
}
Status Server::Listen() {
  return impl_->Listen();
}
std::uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}
Status Server::Start(const Context& base) {
  return impl_->Start(base);
}
Status Server::Shutdown(const Context& ctx) {
  return impl_->Shutdown(ctx);
}
void Server::Close() {
  impl_->Close();
}

std::unique_ptr<Server> NewServer(std::shared_ptr<Handler> handler, ServerConfig config) {
  return std::make_unique<Server>(
      std::make_unique<Server::Impl>(std::move(handler), std::move(config)));
}

}  // namespace tools::http
