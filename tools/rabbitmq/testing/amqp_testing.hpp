#pragma once
// Test support for code that talks to the broker: the test broker's address
// from the environment, and a loopback TCP proxy that tests cut to simulate a
// dropped or unreachable broker.

#include <atomic>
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
  int Accepted() const { return accepted_.load(); }

 private:
  void Loop();
  bool Listen();
  void Wake();

  std::string target_host_;
  int target_port_;
  int port_ = 0;
  std::mutex mu_;
  int listen_fd_ = -1;
  std::vector<std::pair<int, int>> pairs_;
  bool drop_ = false;
  bool stop_listening_ = false;
  bool black_hole_ = false;
  bool quit_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tools::rabbitmq::testing
