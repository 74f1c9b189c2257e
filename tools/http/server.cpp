#include "tools/http/server.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <climits>

#include "tools/http/server_impl.hpp"
#include "tools/http/session.hpp"

namespace tools::http {

std::string ListenAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos && !(host.starts_with("[") && host.ends_with("]"))) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

namespace {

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

// The progress bound as TCP_USER_TIMEOUT takes it (milliseconds, 0 = none).
int UserTimeoutMs(std::chrono::milliseconds bound) {
  return static_cast<int>(std::clamp<std::int64_t>(bound.count(), 1, INT_MAX));
}

}  // namespace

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

void Server::Impl::LogAcceptFailure(const beast::error_code& ec) {
  if (!accept_log.Allow()) return;
  const auto skipped = accept_log.Skipped();
  const logging::Logger& log = cfg.error_log ? *cfg.error_log : logging::StdLog();
  try {
    std::string more = skipped > 0 ? fmt::format(" ({} more in the last second)", skipped) : "";
    log.ErrorfWithCtx(Context::Background(), "http Server accept failed: {}{}", ec.message(), more);
  } catch (...) {
    // Out of memory for the line itself: the failure goes unreported.
  }
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  asio::steady_timer backoff(ioc);
  while (!stopping) {
    beast::error_code ec;
    tcp::socket sock(ioc);
    if (accept_fault) {
      // A connection is waiting; the fault stands for what the kernel says.
      std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      if (!ec) ec = accept_fault();
    }
    if (!ec) std::tie(ec, sock) = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: the open connections go on being
      // served, and the connection waiting in the backlog is taken a moment
      // after a descriptor comes free. Said in the log, but not for every try.
      LogAcceptFailure(ec);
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
      auto s = std::make_shared<Session>(this, target, std::move(sock));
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

std::optional<std::vector<std::shared_ptr<Session>>> Server::Impl::StopAccepting(
    bool cancel_requests) {
  // Dropped after the lock is let go: a session unregisters under it.
  std::vector<std::shared_ptr<Session>> live;
  bool listed = true;
  {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
    if (cancel_requests && cancel_serve) cancel_serve();
    try {
      live.reserve(sessions.size());
      for (auto& [p, w] : sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    } catch (const std::bad_alloc&) {
      listed = false;
    }
  }
  try {
    asio::post(acceptor.get_executor(), [this] {
      beast::error_code ec;
      acceptor.close(ec);
    });
  } catch (const std::bad_alloc&) {
  }
  if (!listed) return std::nullopt;
  return live;
}

Status Server::Impl::Shutdown(const Context& ctx) {
  // Idle connections go now; busy ones close after their answer. One that
  // cannot be asked for want of memory holds the shutdown until ctx ends,
  // when the caller closes them all.
  if (auto live = StopAccepting(false)) {
    for (auto& s : *live) {
      try {
        asio::post(s->stream.get_executor(), [s] {
          if (s->idle) s->CloseSocket();
        });
      } catch (const std::bad_alloc&) {
      }
    }
  }
  std::unique_lock lock(mu);
  if (!ctx.Wait(cv, lock, [&] { return sessions.empty(); })) {
    return Fail(ctx.Err().value_or(Error("context canceled")));
  }
  return {};
}

void Server::Impl::Close() {
  auto live = StopAccepting(true);
  bool asked = live.has_value();
  if (live) {
    for (auto& s : *live) {
      try {
        asio::post(s->stream.get_executor(), [s] { s->CloseSocket(); });
      } catch (const std::bad_alloc&) {
        asked = false;
      }
    }
  }
  if (!asked) ShutDownSockets();
}

void Server::Impl::ShutDownSockets() {
  // Under the lock every registered session is alive: it unregisters, from
  // its end or its destructor, under the same lock.
  std::lock_guard lock(mu);
  for (auto& [p, w] : sessions) p->ShutDownSocket();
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
