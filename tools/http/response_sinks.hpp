#pragma once
// Where the answer of a request goes: written to the connection as the
// handler sends it (Exchange, for requests served on a worker), or collected
// whole and written by the session afterwards (InlineSink, for the routes
// that run on the I/O thread). Internal to the server.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tools/http/request_context.hpp"
#include "tools/http/server_impl.hpp"

namespace tools::http {

// One request in flight on a connection: where its answer goes.
struct Exchange : detail::ResponseSink, std::enable_shared_from_this<Exchange> {
  Exchange(std::shared_ptr<Session> s, CancelFunc c)
      : session(std::move(s)), cancel(std::move(c)) {}
  Status Send(const Context& ctx, std::string bytes) override {
    return Deliver(ctx, std::move(bytes), {}, {});
  }
  Status SendStatic(const Context& ctx, std::string head, std::string_view body) override {
    return Deliver(ctx, std::move(head), body, {});
  }
  Status SendParts(const Context& ctx, std::string head, std::string body) override {
    return Deliver(ctx, std::move(head), {}, std::move(body));
  }
  // Writes owned, then shared (bytes that outlive the server) or body,
  // copying neither shared nor body while the client is slow to take them.
  Status Deliver(const Context& ctx, std::string owned, std::string_view shared, std::string body);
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

}  // namespace tools::http
