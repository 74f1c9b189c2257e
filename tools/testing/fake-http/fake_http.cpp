/*
 * Runs a loopback HTTP/1.1 server on Boost.Beast with one thread accepting connections and one
 * thread per connection, all sharing Impl's state under the single mutex mu. Each connection
 * thread parses a request, records it, wakes waiters through cv, then asks Choose for an answer
 * from the queues, the routes, the handler or a 404. Start binds and listens before the accept
 * thread starts. Stop shuts down the listening and connection descriptors so blocked accept and
 * read calls return, then joins every thread. The one condition variable serves both request
 * waiters and delayed answers.
 */
#include "tools/testing/fake-http/fake_http.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <thread>

#include "tools/core/ascii.hpp"

namespace tools::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Returns a copy of the first match in arrival order, so a repeated header yields only its first
// value; EqualFold does the case-insensitive comparison.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // request recorded, or stopping
  bool stopping = false;
  // Keyed by (method, path); an empty method is the wildcard that Choose tries after the exact
  // method.
  std::map<std::pair<std::string, std::string>, FakeResponse> routes;
  // Each deque is consumed from the front, so answers enqueued for one key go out first in, first
  // out.
  std::map<std::pair<std::string, std::string>, std::deque<FakeResponse>> queues;
  Handler handler;
  std::vector<RecordedRequest> requests;
  // Only grows: each accepted connection takes the next id starting at 1, and ConnectionCount
  // reports this value.
  std::uint64_t next_connection = 0;
  std::map<std::uint64_t, int> open_fds;  // live connections, shut down by Stop
  std::vector<std::thread> threads;
  std::thread accept_thread;

  // Within the queue tier and then the route tier, the exact method is tried before the wildcard
  // "". For example, with queues for POST /a and "" /a, a POST /a empties the POST queue first.
  // The handler is copied and called after unlocking, so it may block or call the server's own
  // methods without deadlocking on mu.
  FakeResponse Choose(const RecordedRequest& req) {
    std::unique_lock lock(mu);
    for (const std::string& m : {req.method, std::string()}) {
      auto q = queues.find({m, req.path});
      if (q != queues.end() && !q->second.empty()) {
        FakeResponse r = std::move(q->second.front());
        q->second.pop_front();
        return r;
      }
    }
    for (const std::string& m : {req.method, std::string()}) {
      auto r = routes.find({m, req.path});
      if (r != routes.end()) return r->second;
    }
    if (handler) {
      Handler h = handler;
      lock.unlock();
      return h(req);
    }
    // Nothing matched: 404 with every other field at its FakeResponse default.
    return FakeResponse{.status = 404};
  }

  // Stop's shutdown of the listening descriptor makes a blocked accept return. Because mu is taken
  // before a descriptor is stored, Stop either finds this connection in open_fds or this loop sees
  // stopping. A connection accepted during Stop is then closed when sock goes out of scope.
  void AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      // A failed accept that is not caused by stopping is retried.
      if (ec) continue;
      std::uint64_t id = ++next_connection;
      open_fds[id] = sock.native_handle();
      // The thread is stored under mu, so Stop's swap picks it up for joining.
      threads.emplace_back([this, id, s = std::move(sock)]() mutable { Serve(id, std::move(s)); });
    }
  }

  // Answers requests on one connection in turn. It ends when a read or write fails, when
  // keep-alive is off, when an answer drops, or when Stop ends a delay. The buffer lives across
  // iterations, so bytes of a pipelined next request are kept.
  void Serve(std::uint64_t id, tcp::socket sock) {
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser per request, since a parser handles one message; bodies up to 64 MiB are
      // accepted.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code ec;
      http::read(sock, buffer, parser, ec);
      if (ec) break;
      auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      // Splits at the first '?': "/a?x=1" gives path "/a" and query "x=1"; with no '?', substr(0,
      // npos) keeps the whole target and the query stays empty.
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
      for (const auto& f : msg)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = msg.body();
      rec.connection = id;
      bool keep_alive = msg.keep_alive();
      {
        std::lock_guard lock(mu);
        // Recorded before an answer is chosen, so WaitForRequests sees the request even when the
        // answer is delayed or dropped.
        requests.push_back(rec);
      }
      // The same cv wakes delayed answers too; their predicate sends them back to waiting unless
      // stopping is set.
      cv.notify_all();

      FakeResponse answer = Choose(rec);
      if (answer.delay.count() > 0) {
        std::unique_lock lock(mu);
        // The predicate keeps request notifications from ending the delay; only the timeout or
        // Stop does. When stopping, nothing is written.
        cv.wait_for(lock, answer.delay, [&] { return stopping; });
        if (stopping) break;
      }
      if (answer.drop) break;
      // The answer uses the request's HTTP version, and the int status is cast straight to the
      // Beast status enum.
      http::response<http::string_body> res{static_cast<http::status>(answer.status),
                                            msg.version()};
      if (!answer.reason.empty()) res.reason(answer.reason);
      for (const auto& [k, v] : answer.headers) res.insert(k, v);
      res.body() = answer.body;
      res.keep_alive(keep_alive);
      // Sets Content-Length from the body, so the client can find the end of each answer on a
      // kept-alive connection.
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !keep_alive) break;
    }
    {
      std::lock_guard lock(mu);
      // Erased under mu before the close, so Stop never shuts down a descriptor number that this
      // close has already released.
      open_fds.erase(id);
    }
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
};

FakeHttpServer::FakeHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Port 0 lets the kernel choose, and local_endpoint reads the port back. open, bind and listen
// take no error_code, so failures throw. The raw pointer stays valid because the destructor joins
// the thread through Stop.
std::unique_ptr<FakeHttpServer> FakeHttpServer::Start() {
  auto impl = std::make_unique<Impl>();
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<FakeHttpServer>(new FakeHttpServer(std::move(impl)));
}

FakeHttpServer::~FakeHttpServer() {
  Stop();
}

std::uint16_t FakeHttpServer::Port() const {
  return impl_->port;
}

std::string FakeHttpServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeHttpServer::Route(std::string method, std::string path, FakeResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(response);
}

void FakeHttpServer::Enqueue(std::string method, std::string path, FakeResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->queues[{std::move(method), std::move(path)}].push_back(std::move(response));
}

void FakeHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Includes connections already closed, since next_connection is never decremented.
std::size_t FakeHttpServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->next_connection;
}

// WaitForRequests compares against the current size, so after a clear its n counts only newer
// requests.
void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// The predicate makes it return true at once when n requests are already recorded, and it absorbs
// spurious wakeups.
bool FakeHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

// The early return makes a second call, such as the destructor's after an explicit Stop, do
// nothing. The accept thread is joined before threads is swapped out, so no Serve thread can be
// added after the swap.
void FakeHttpServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Shutting the descriptors down wakes the threads blocked in accept and read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (const auto& [id, fd] : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  beast::error_code ignored;
  // Closed only after every thread that used the acceptor has been joined.
  impl_->acceptor.close(ignored);
}

}  // namespace tools::testing
