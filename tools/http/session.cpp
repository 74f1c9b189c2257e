#include "tools/http/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <new>
#include <span>

#include "tools/core/query_escape.hpp"
#include "tools/http/response_sinks.hpp"

namespace tools::http {

namespace {

// Bytes read from the socket while a handler runs (a pipelined request) are
// kept up to this size; beyond it the session stops watching the socket.
constexpr std::size_t kMaxCarry = 64 * 1024;
// Room for each read of a request body (Beast reads at most 64 KiB at once).
constexpr std::size_t kBodyReadBytes = 64 * 1024;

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

bool IsParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

void Session::StartWatch(std::shared_ptr<Exchange> ex) {
  watch_active = true;
  auto self = shared_from_this();
  try {
    stream.socket().async_read_some(
        asio::buffer(watch_buf), [self, ex](beast::error_code ec, std::size_t n) {
          if (!ec) {
            bool kept = true;
            try {
              self->carry.append(self->watch_buf.data(), n);
            } catch (...) {
              // The client's next request lost bytes: it cannot be read.
              kept = false;
              self->lost_bytes = true;
            }
            if (kept && self->carry.size() < kMaxCarry && !self->handler_done) {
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
  } catch (...) {
    // No memory for the read: the socket goes unwatched until the handler
    // ends, as when the carried bytes are full, and nothing waits for a read
    // that never started.
    watch_active = false;
    watch_timer.cancel();
  }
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
  auto path = PercentDecode(raw_path, false, MalformedEscape::kRefuse);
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

namespace {

// Hands out one block of memory reserved beforehand, and nothing else: the
// only operation made with it is the post of a job's end, which fits.
template <class T>
struct RoomAllocator {
  using value_type = T;
  explicit RoomAllocator(std::span<std::byte> r) noexcept : room(r) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U>& o) noexcept : room(o.room) {}
  T* allocate(std::size_t n) {
    if (n > room.size() / sizeof(T) || alignof(T) > alignof(std::max_align_t))
      throw std::bad_alloc();
    return reinterpret_cast<T*>(room.data());
  }
  void deallocate(T*, std::size_t) noexcept {}
  template <class U>
  bool operator==(const RoomAllocator<U>& o) const noexcept {
    return room.data() == o.room.data();
  }
  std::span<std::byte> room;
};

// The report of a job's end. Its allocator (found by Asio through
// allocator_type) puts the posted operation in the session's done_room.
struct DoneReport {
  using allocator_type = RoomAllocator<void>;
  allocator_type get_allocator() const noexcept { return allocator_type(self->done_room); }
  void operator()() const {
    self->handler_done = true;
    self->reuse = keep;
    self->done_timer.cancel();
  }
  std::shared_ptr<Session> self;
  bool keep = false;
};

}  // namespace

void Session::ReportDone(std::shared_ptr<Session> self, bool keep) noexcept {
  // Asio frees an operation's memory before it runs its handler, and the
  // session serves one job at a time: done_room is free whenever a job ends.
  // The handler holds the session, so the room outlives the operation.
  const auto ex = self->io_exec;
  asio::post(ex, DoneReport{std::move(self), keep});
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
  auto submitted = server->pool.Submit([self, ex, rc = std::move(rc)]() mutable {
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
    try {
      ex->cancel();
    } catch (...) {
      // Cancelling is only a courtesy here: the handler has returned.
    }
    ReportDone(std::move(self), keep);
  });
  if (!submitted) {
    // No worker to serve it (the pool has logged why): the connection ends
    // with an answer, the server goes on.
    co_await Refuse(503, "Service Unavailable");
    co_return false;
  }
  // The job reports its end by posting to this thread, so the watch starts
  // before it can be seen.
  if (!read_eof) StartWatch(ex);
  while (!handler_done) co_await done_timer.async_wait(kTuple);
  if (watch_active) {
    beast::error_code ec;
    stream.socket().cancel(ec);
    while (watch_active) {
      watch_timer.expires_at(asio::steady_timer::time_point::max());
      co_await watch_timer.async_wait(kTuple);
    }
  }
  co_return reuse && !ex->ClientGone() && !lost_bytes;
}

}  // namespace tools::http
