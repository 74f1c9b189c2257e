#include "tools/rabbitmq/testing/amqp_testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace tools::rabbitmq::testing {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string Esc(const std::string& s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}
}  // namespace

std::string BrokerEnv::URLVia(const std::string& h, int p) const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Esc(user), Esc(password), h, p, Esc(vhost));
}

std::optional<BrokerEnv> BrokerFromEnv() {
  BrokerEnv e;
  e.host = Env("ZT_TEST_AMQP_HOST");
  std::string port = Env("ZT_TEST_AMQP_PORT");
  e.user = Env("ZT_TEST_AMQP_USER");
  e.password = Env("ZT_TEST_AMQP_PASSWORD");
  e.vhost = Env("ZT_TEST_AMQP_VHOST");
  e.node = Env("ZT_TEST_AMQP_NODE");
  if (e.host.empty() || port.empty() || e.user.empty() || e.vhost.empty()) return std::nullopt;
  e.port = std::atoi(port.c_str());
  return e;
}

Result<ExchangeTap> TapTopicExchange(const BrokerEnv& env, const std::string& exchange,
                                     const std::string& routing_key) {
  auto ctx = Context::Background();
  ExchangeTap tap;
  auto conn = DialWithConfig(env.URL(), {});
  if (!conn) return std::unexpected(conn.error());
  tap.connection = *conn;
  auto ch = tap.connection->OpenChannel(ctx);
  if (!ch) return std::unexpected(ch.error());
  tap.channel = *ch;
  if (auto st = tap.channel->ExchangeDeclare(ctx, {.Name = exchange, .Kind = "topic"}); !st) {
    return std::unexpected(st.error());
  }
  auto q = tap.channel->QueueDeclare(ctx, {.AutoDelete = true, .Exclusive = true});
  if (!q) return std::unexpected(q.error());
  if (auto st =
          tap.channel->QueueBind(ctx, {.Queue = q->Name, .Key = routing_key, .Exchange = exchange});
      !st) {
    return std::unexpected(st.error());
  }
  auto stream = tap.channel->Consume(ctx, {.Queue = q->Name, .AutoAck = true, .Exclusive = true});
  if (!stream) return std::unexpected(stream.error());
  tap.stream = *stream;
  return tap;
}

namespace {
// Runs rabbitmqctl against the node; the control tool itself can fail to
// reach the node on a loaded machine, so it is tried again.
bool Rabbitmqctl(const BrokerEnv& env, const std::string& args) {
  std::string cmd = fmt::format("rabbitmqctl -q -n '{}' {} >/dev/null 2>&1", env.node, args);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (std::system(cmd.c_str()) == 0) return true;
  }
  return false;
}
}  // namespace

Result<std::unique_ptr<PrivateVhost>> PrivateVhost::Make(const BrokerEnv& env,
                                                         const std::string& prefix) {
  if (env.node.empty()) return Fail("no broker node: set ZT_TEST_AMQP_NODE");
  static std::mt19937_64 rng{std::random_device{}()};
  BrokerEnv own = env;
  // Letters, digits and hyphens only: the name goes into a shell command and a URL.
  own.vhost = fmt::format("zt-{}-{}-{}", prefix, ::getpid(), rng() % 1000000000);
  if (!Rabbitmqctl(env, fmt::format("add_vhost '{}'", own.vhost))) {
    return Fail(fmt::format("rabbitmqctl add_vhost {} failed", own.vhost));
  }
  auto v = std::make_unique<PrivateVhost>(Key{}, own);
  if (!Rabbitmqctl(
          env, fmt::format("set_permissions -p '{}' '{}' '.*' '.*' '.*'", own.vhost, own.user))) {
    return Fail(fmt::format("rabbitmqctl set_permissions on {} failed", own.vhost));
  }
  return v;
}

PrivateVhost::~PrivateVhost() {
  Rabbitmqctl(env_, fmt::format("delete_vhost '{}'", env_.vhost));
}

bool CloseConnectionFromBroker(const BrokerEnv& env, int client_port) {
  if (env.node.empty()) return false;
  // Only the connection from our port: other tests share the virtual host.
  std::string expr = fmt::format(
      "[rabbit_networking:close_connection(P, \"test drop\") || P <- "
      "rabbit_networking:connections(), "
      "rabbit_networking:connection_info(P, [peer_port]) =:= [{{peer_port, {}}}]].",
      client_port);
  std::string cmd = fmt::format("rabbitmqctl -q -n '{}' eval '{}' >/dev/null 2>&1", env.node, expr);
  // The control tool itself can fail to reach the node on a loaded machine; try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (std::system(cmd.c_str()) == 0) return true;
  }
  return false;
}

TcpProxy::TcpProxy(std::string target_host, int target_port)
    : target_host_(std::move(target_host)), target_port_(target_port) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  Listen();
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  for (auto& p : pairs_) {
    ::close(p.client);
    ::close(p.broker);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

SilentListener::SilentListener(bool unreachable) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A queue of one: the connection made below fills it.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, unreachable ? 0 : 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  if (unreachable) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    taken_.push_back(fd);
  }
  port_ = ntohs(a.sin_port);
}

bool SilentListener::Connecting() const {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool connecting = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned remote_port = 0, state = 0;
    if (std::sscanf(line, " %*d: %*x:%*x %*x:%x %x", &remote_port, &state) == 2) {
      connecting =
          connecting || (static_cast<int>(remote_port) == port_ && state == 2);  // SYN_SENT
    }
  }
  std::fclose(f);
  return connecting;
}

SilentListener::~SilentListener() {
  for (int fd : taken_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool SilentListener::Accept(std::chrono::milliseconds within) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  taken_.push_back(fd);
  return true;
}

bool TcpProxy::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  return true;
}

void TcpProxy::Wake() {
  char c = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
}

void TcpProxy::Drop() {
  {
    std::lock_guard lock(mu_);
    drop_ = true;
  }
  Wake();
  // Wait until the loop has cut them.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu_);
      if (!drop_) return;
    }
    ::usleep(5000);
  }
}

void TcpProxy::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_listening_ = true;
  }
  Drop();
}

bool TcpProxy::Start() {
  std::lock_guard lock(mu_);
  stop_listening_ = false;
  bool ok = listen_fd_ >= 0 || Listen();
  Wake();
  return ok;
}

void TcpProxy::BlackHole(bool on) {
  {
    std::lock_guard lock(mu_);
    black_hole_ = on;
  }
  Wake();
}

void TcpProxy::MuteAfter(std::uint16_t class_id, std::uint16_t method_id) {
  std::lock_guard lock(mu_);
  mute_after_ = static_cast<std::uint32_t>(class_id) << 16 | method_id;
}

void TcpProxy::Throttle(int bytes_per_second) {
  {
    std::lock_guard lock(mu_);
    throttle_ = bytes_per_second;
    for (auto& p : pairs_) p.budget = 0;
  }
  Wake();
}

namespace {
bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
}  // namespace

bool TcpProxy::FromBroker(Pair& p, const char* data, std::size_t n) {
  if (p.muted || black_hole_) return true;
  if (!p.watching) return WriteAll(p.client, data, n);
  p.from_broker.append(data, n);
  // A frame: type (1), channel (2), payload size (4, big-endian), payload, end octet.
  for (;;) {
    const std::string& b = p.from_broker;
    if (b.size() < 7) return true;
    auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]));
    };
    const std::size_t size = byte(3) << 24 | byte(4) << 16 | byte(5) << 8 | byte(6);
    const std::size_t whole = 7 + size + 1;
    if (b.size() < whole) return true;
    const bool method = byte(0) == 1 && size >= 4;
    const std::uint32_t id = method ? (byte(7) << 24 | byte(8) << 16 | byte(9) << 8 | byte(10)) : 0;
    if (!WriteAll(p.client, b.data(), whole)) return false;
    if (id == mute_after_) {
      p.muted = true;
      p.from_broker.clear();
      ++muted_;
      return true;
    }
    p.from_broker.erase(0, whole);
  }
}

void TcpProxy::Loop() {
  char buf[65536];
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<pollfd> fds;
    int timeout_ms = 200;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      if (drop_) {
        for (auto& p : pairs_) {
          ::shutdown(p.client, SHUT_RDWR);
          ::close(p.client);
          ::close(p.broker);
        }
        pairs_.clear();
        if (stop_listening_ && listen_fd_ >= 0) {
          ::close(listen_fd_);
          listen_fd_ = -1;
        }
        drop_ = false;
      }
      // A throttled link lets bytes through as time passes, at most a second's worth at once.
      const auto now = std::chrono::steady_clock::now();
      const double passed = std::chrono::duration<double>(now - last).count();
      last = now;
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_fd_, static_cast<short>(listen_fd_ >= 0 ? POLLIN : 0), 0});
      for (auto& p : pairs_) {
        p.budget = std::min<double>(p.budget + passed * throttle_, throttle_);
        const bool held = throttle_ > 0 && p.budget < 1;
        fds.push_back({p.client, static_cast<short>(held ? 0 : POLLIN), 0});
        fds.push_back({p.broker, POLLIN, 0});
      }
      // A throttled link is looked at often, so that its bytes pass evenly.
      if (throttle_ > 0) timeout_ms = 20;
    }
    ::poll(fds.data(), fds.size(), timeout_ms);
    if (fds[0].revents & POLLIN) {
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    std::lock_guard lock(mu_);
    if (drop_ || quit_) continue;
    if (listen_fd_ >= 0 && fds[1].fd == listen_fd_ && (fds[1].revents & POLLIN)) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
        ::inet_pton(AF_INET, target_host_.c_str(), &a.sin_addr);
        if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          Pair p;
          p.client = client;
          p.broker = up;
          p.watching = mute_after_ != 0;
          pairs_.push_back(std::move(p));
          ++accepted_;
        } else {
          ::close(up);
          ::close(client);
        }
      }
    }
    std::vector<Pair> alive;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      Pair& p = pairs_[i];
      bool ok = true;
      for (int k = 0; k < 2 && ok; ++k) {
        if (2 + 2 * i + k >= fds.size()) continue;  // accepted just now
        const pollfd& pf = fds[2 + 2 * i + k];
        if (pf.fd != (k == 0 ? p.client : p.broker) || !(pf.revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
        std::size_t want = sizeof buf;
        if (k == 0 && throttle_ > 0) want = std::min(want, static_cast<std::size_t>(p.budget));
        if (want == 0) continue;
        ssize_t n = ::read(pf.fd, buf, want);
        if (n <= 0) {
          ok = false;
          break;
        }
        if (k == 0) {
          p.budget -= static_cast<double>(n);
          if (black_hole_ || p.muted) continue;
          ok = WriteAll(p.broker, buf, static_cast<std::size_t>(n));
        } else {
          ok = FromBroker(p, buf, static_cast<std::size_t>(n));
        }
      }
      if (ok) {
        alive.push_back(std::move(p));
      } else {
        ::close(p.client);
        ::close(p.broker);
      }
    }
    pairs_ = std::move(alive);
  }
}

}  // namespace tools::rabbitmq::testing
