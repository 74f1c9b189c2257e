#pragma once
// A connection to the broker. A rabbitmq-c connection state must not be
// touched by two threads at once, so each BrokerConnection runs one I/O thread
// that owns the state (its Wire): callers post commands to it and wait for
// their completion within their Context. The same thread reads every
// incoming frame (deliveries, broker-side closes, blocked notices) and keeps
// heartbeats going. The release of the last handle ends the thread and joins
// it; nothing the thread runs holds a handle.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace tools::rabbitmq {

// The error of an operation on a connection or channel that is not open.
inline constexpr std::string_view kErrClosedText = "amqp: channel/connection is not open";

// How long the last handle's release waits for the polite close of the
// connection before it cuts the socket.
inline constexpr std::chrono::milliseconds kStopGrace{500};

// Payload of errors that come from the broker or the client library.
struct AmqpError {
  int code = 0;  // AMQP reply code; 0 for client-side failures
  std::string reason;
  bool server = false;  // raised by the broker
};
// Payload of kErrClosedText errors.
struct ClosedError {};

Error ErrClosed();

struct DialConfig {
  std::chrono::seconds Heartbeat{10};
  std::string Locale = "en_US";
  std::chrono::milliseconds DialTimeout{30000};
  // Bound of one synchronous request to the broker; a broker that does not
  // answer within it loses the connection.
  std::chrono::milliseconds RPCTimeout{10000};
};

class BrokerConnection;
class Channel;
// The I/O thread's side of a connection, which commands get by reference.
// Only this package's own files see inside it.
class Wire;

// Dials amqp://user:password@host:port/vhost (user and password default to
// guest; the vhost of an empty path, or of "/", is "/"; "%2f" encodes "/").
// When ctx ends the dial is given up: at once while the broker has not
// answered the handshake, after the TCP connect (bounded by DialTimeout)
// before that.
Result<std::shared_ptr<BrokerConnection>> DialWithConfig(
    const std::string& url, const DialConfig& config, const Context& ctx = Context::Background());

class BrokerConnection : public std::enable_shared_from_this<BrokerConnection> {
  struct Key {};  // only DialWithConfig makes connections

 public:
  explicit BrokerConnection(Key);
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;

  // Opens a new channel.
  Result<std::shared_ptr<Channel>> OpenChannel(const Context& ctx);
  // Closes the connection cleanly (waiting for the broker within ctx). A
  // second close fails with the closed error.
  Status Close(const Context& ctx);
  bool IsClosed() const;
  // How many commands (Call) the I/O thread has run so far: what a caller's
  // traffic costs in hand-overs to that thread.
  std::uint64_t CommandsRun() const;
  // "host:port" of the local end.
  std::string LocalAddr() const { return local_addr_; }
  // Server properties of the connection (product, version, ...), as texts.
  const std::map<std::string, std::string>& ServerProperties() const { return server_props_; }
  // Waits until the connection has closed; returns the close error, none for a
  // clean close. Empty optional-of-optional when ctx ended first.
  std::optional<std::optional<Error>> WaitClose(const Context& ctx);
  // Calls f(true) when the broker blocks the connection and f(false) when it
  // unblocks it; f runs on the I/O thread: it must not block, nor hold a
  // handle of the connection.
  void NotifyBlocked(std::function<void(bool blocked)> f);

  // Runs f on the I/O thread and waits for its result within ctx; the closed
  // error when the connection ends first. For this package's own files.
  template <class T>
  Result<T> Call(const Context& ctx, std::function<Result<T>(Wire&)> f);

 private:
  friend Result<std::shared_ptr<BrokerConnection>> DialWithConfig(const std::string&,
                                                                  const DialConfig&,
                                                                  const Context&);

  void Post(std::function<void(Wire&)> cmd, std::function<void()> on_closed);

  std::unique_ptr<Wire> wire_;
  std::string local_addr_;
  std::map<std::string, std::string> server_props_;
  std::thread io_;  // runs wire_->Loop(); joined by the destructor
};

template <class T>
Result<T> BrokerConnection::Call(const Context& ctx, std::function<Result<T>(Wire&)> f) {
  struct Done {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<T>> result;
  };
  auto done = std::make_shared<Done>();
  Post(
      [done, f = std::move(f)](Wire& wire) {
        Result<T> r = f(wire);
        std::lock_guard lock(done->mu);
        done->result.emplace(std::move(r));
        done->cv.notify_all();
      },
      [done] {
        std::lock_guard lock(done->mu);
        done->result.emplace(Fail(ErrClosed()));
        done->cv.notify_all();
      });
  std::unique_lock lock(done->mu);
  if (!ctx.Wait(done->cv, lock, [&] { return done->result.has_value(); })) {
    return Fail(ctx.Err().value_or(Error(std::string(kContextCanceledText))));
  }
  return std::move(*done->result);
}

}  // namespace tools::rabbitmq
