#pragma once
// Test support for code that talks to the broker: the test broker's address
// from the environment, and a loopback TCP proxy that tests cut to simulate a
// dropped or unreachable broker.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/rabbitmq/amqp.hpp"

namespace tools::rabbitmq::testing {

inline constexpr const char* kMissingBroker =
    "no test broker: set ZT_TEST_AMQP_HOST, _PORT, _USER, _PASSWORD and _VHOST "
    "(eval \"$(scripts/test-peers.sh)\")";

struct BrokerEnv {
  std::string host;
  int port = 0;
  std::string user, password, vhost, node;
  // amqp://user:password@host:port/vhost, or with another host and port.
  std::string URL() const { return URLVia(host, port); }
  std::string URLVia(const std::string& h, int p) const;
};

// The test broker of the environment; empty when it is not configured.
std::optional<BrokerEnv> BrokerFromEnv();

// A consumer of what is published to a topic exchange under one routing key,
// on a connection of its own (auto-deleted queue, no acknowledgements).
struct ExchangeTap {
  std::shared_ptr<BrokerConnection> connection;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<DeliveryStream> stream;
};
Result<ExchangeTap> TapTopicExchange(const BrokerEnv& env, const std::string& exchange,
                                     const std::string& routing_key);

// A virtual host of the test's own on the test broker node, open to the test
// user, deleted when it goes away. Tests of whole programs, whose routing
// keys are fixed, read the log exchange there, so lines that other programs
// ship to the shared virtual host at the same time never reach them.
class PrivateVhost {
  struct Key {};  // only Make makes them

 public:
  PrivateVhost(Key, BrokerEnv env) : env_(std::move(env)) {}
  // Needs the node's name (ZT_TEST_AMQP_NODE) and rabbitmqctl.
  static Result<std::unique_ptr<PrivateVhost>> Make(const BrokerEnv& env,
                                                    const std::string& prefix);
  ~PrivateVhost();
  PrivateVhost(const PrivateVhost&) = delete;
  PrivateVhost& operator=(const PrivateVhost&) = delete;

  // The environment with this virtual host.
  const BrokerEnv& Env() const { return env_; }

 private:
  BrokerEnv env_;
};

// Closes, from the broker side, the client connection whose local port is
// client_port (rabbitmqctl; the broker sends connection.close 320).
bool CloseConnectionFromBroker(const BrokerEnv& env, int client_port);

// Forwards 127.0.0.1:Port() to a target. Drop() cuts every forwarded
// connection; Stop() also stops listening (connections are refused) until
// Start() listens again on the same port. BlackHole(true) keeps every
// connection open but lets nothing through in either direction (what is
// sent is read and thrown away), as a network that silently loses packets;
// new connections are accepted and black-holed too, until BlackHole(false).
// MuteAfter makes connections accepted from then on go mute once the broker
// has sent a given method: a broker alive but not moving. Throttle makes a
// slow link toward the broker, whose sender's socket buffer fills.
class TcpProxy {
 public:
  TcpProxy(std::string target_host, int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  void Drop();
  void Stop();
  bool Start();
  void BlackHole(bool on);
  // Connections accepted from now on pass normally until the broker sends the
  // method (class_id, method_id), which still reaches the client; then the
  // connection stays open but nothing more passes in either direction. (0, 0)
  // lets later connections pass normally again; muted ones stay muted.
  void MuteAfter(std::uint16_t class_id, std::uint16_t method_id);
  // At most bytes_per_second pass toward the broker on every connection, and
  // no more is read from the client than passes, so the client's send buffer
  // fills. 0 lifts the limit.
  void Throttle(int bytes_per_second);
  // Connections that went mute so far.
  int Muted() const { return muted_.load(); }
  int Accepted() const { return accepted_.load(); }

  static constexpr std::uint16_t kChannelClass = 20, kChannelOpenOk = 11;

 private:
  struct Pair {
    int client = -1, broker = -1;
    bool watching = false;  // looking for mute_after_ in what the broker sends
    bool muted = false;
    std::string from_broker;  // bytes held while watching, up to a whole frame
    double budget = 0;        // bytes that may pass toward the broker now (throttled)
  };

  void Loop();
  bool Listen();
  void Wake();
  // Forwards what the broker sent to the client (frame by frame while
  // watching); false when the connection is gone.
  bool FromBroker(Pair& p, const char* data, std::size_t n);

  std::string target_host_;
  int target_port_;
  int port_ = 0;
  std::mutex mu_;
  int listen_fd_ = -1;
  std::vector<Pair> pairs_;
  bool drop_ = false;
  bool stop_listening_ = false;
  bool black_hole_ = false;
  std::uint32_t mute_after_ = 0;  // class_id << 16 | method_id; 0 for none
  int throttle_ = 0;
  std::atomic<int> muted_{0};
  bool quit_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A listener on 127.0.0.1 that takes connections and never answers them: a
// broker's host that accepts while its service hangs. A client's handshake
// there waits for its own time-out. Made unreachable, its queue is kept
// full, so that a connect to it gets no answer at all (the kernel drops the
// SYN), as a host whose packets are lost: the connect waits for its time-out.
class SilentListener {
 public:
  explicit SilentListener(bool unreachable = false);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }
  // Waits up to within for a connection, and keeps it open without a word;
  // false when none came.
  bool Accept(std::chrono::milliseconds within);
  // True while a connect to it waits for an answer.
  bool Connecting() const;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> taken_;  // accepted, or the connection that fills the queue
};

}  // namespace tools::rabbitmq::testing
