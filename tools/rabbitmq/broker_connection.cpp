#include "tools/rabbitmq/broker_connection.hpp"

#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <stop_token>

#include "tools/rabbitmq/channel.hpp"
#include "tools/rabbitmq/wire.hpp"

namespace tools::rabbitmq {

Error ErrClosed() {
  return Error::WithPayload(std::string(kErrClosedText), ClosedError{});
}

Error LibraryError(std::string_view op, int status) {
  return Error::WithPayload(fmt::format("amqp: {}: {}", op, amqp_error_string2(status)),
                            AmqpError{0, amqp_error_string2(status), false});
}

Error ServerError(int code, std::string reason) {
  std::string text = fmt::format("amqp: server exception ({}): {}", code, reason);
  return Error::WithPayload(std::move(text), AmqpError{code, std::move(reason), true});
}

// ---- Wire ------------------------------------------------------------------

Wire::~Wire() {
  if (state) amqp_destroy_connection(state);
  if (wake_fd >= 0) ::close(wake_fd);
}

void Wire::Wake() const {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

void Wire::Shutdown(std::optional<Error> err) {
  for (auto& [id, ch] : channels) ch->CloseLocal();
  channels.clear();
  std::deque<Command> pending;
  {
    std::lock_guard lock(mu);
    if (dead) return;
    dead = true;
    sock_fd = -1;  // closed with the state below
    close_err = std::move(err);
    pending.swap(commands);
    closed.store(true);
    cv.notify_all();
  }
  for (auto& c : pending) c.on_closed();
  if (state) {
    amqp_destroy_connection(state);
    state = nullptr;
  }
}

void Wire::DropChannel(std::uint16_t id) {
  if (auto it = channels.find(id); it != channels.end()) {
    it->second->CloseLocal();
    channels.erase(it);
  }
}

Status Wire::CheckReply(std::uint16_t channel, std::string_view op) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(state);
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE: {
      Error err = Error::WithPayload(fmt::format("amqp: {}: missing reply", op),
                                     AmqpError{0, "missing reply", false});
      Shutdown(err);
      return Fail(err);
    }
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      // The state is unusable after a library failure (lost socket, time-out).
      Error err = LibraryError(op, r.library_error);
      Shutdown(err);
      return Fail(err);
    }
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        Error err = ServerError(m->reply_code, S(m->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        Shutdown(err);
        return Fail(err);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        Error err = ServerError(m->reply_code, S(m->reply_text));
        amqp_channel_close_ok_t ok{};
        amqp_send_method(state, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        DropChannel(channel);
        return Fail(err);
      }
      return Fail(ServerError(0, fmt::format("unexpected reply method {}", r.reply.id)));
  }
  return {};
}

void Wire::Deliver(std::uint16_t ch, const amqp_basic_deliver_t& m) {
  Delivery d;
  d.ConsumerTag = S(m.consumer_tag);
  d.DeliveryTag = m.delivery_tag;
  d.Redelivered = m.redelivered != 0;
  d.Exchange = S(m.exchange);
  d.RoutingKey = S(m.routing_key);
  amqp_message_t msg{};
  amqp_rpc_reply_t r = amqp_read_message(state, ch, &msg, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    Shutdown(LibraryError("read message", r.library_error));
    return;
  }
  d.Message = DecodeMessage(msg);
  amqp_destroy_message(&msg);
  auto it = channels.find(ch);
  if (it == channels.end()) return;
  d.conn = owner;
  d.fromChannel = true;
  d.channel = it->second;
  if (auto c = it->second->consumers.find(d.ConsumerTag); c != it->second->consumers.end()) {
    c->second->Push(std::move(d));
  }
}

void Wire::HandleFrame(const amqp_frame_t& frame) {
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  const std::uint16_t ch = frame.channel;
  switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD:
      Deliver(ch, *static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded));
      return;
    case AMQP_BASIC_RETURN_METHOD: {
      // An unroutable mandatory message: nobody here waits for it.
      amqp_message_t msg{};
      amqp_rpc_reply_t r = amqp_read_message(state, ch, &msg, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        Shutdown(LibraryError("read returned message", r.library_error));
        return;
      }
      amqp_destroy_message(&msg);
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
      if (auto it = channels.find(ch); it != channels.end()) {
        auto& consumers = it->second->consumers;
        if (auto c = consumers.find(S(m->consumer_tag)); c != consumers.end()) {
          c->second->End();
          consumers.erase(c);
        }
      }
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      DropChannel(ch);
      return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      Error err = ServerError(m->reply_code, S(m->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Shutdown(err);
      return;
    }
    case AMQP_CONNECTION_BLOCKED_METHOD:
    case AMQP_CONNECTION_UNBLOCKED_METHOD: {
      const bool blocked = frame.payload.method.id == AMQP_CONNECTION_BLOCKED_METHOD;
      std::vector<std::function<void(bool)>> listeners;
      {
        std::lock_guard lock(mu);
        listeners = blocked_listeners;
      }
      for (auto& f : listeners) f(blocked);
      return;
    }
    default:
      return;
  }
}

void Wire::Loop() {
  for (;;) {
    std::deque<Command> batch;
    bool stopping = false;
    {
      std::lock_guard lock(mu);
      batch.swap(commands);
      stopping = stop;
    }
    for (auto& c : batch) {
      if (state == nullptr) {
        c.on_closed();
        continue;
      }
      c.run(*this);
      commands_run.fetch_add(1, std::memory_order_relaxed);
      if (state) amqp_maybe_release_buffers(state);
    }
    if (state == nullptr) break;
    if (stopping) {
      // The last handle is gone without a Close: end the connection politely.
      amqp_connection_close(state, AMQP_REPLY_SUCCESS);
      Shutdown(std::nullopt);
      break;
    }
    if (!amqp_frames_enqueued(state) && !amqp_data_in_buffer(state)) {
      pollfd fds[2] = {{amqp_get_sockfd(state), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // Wake at least every second so heartbeats go out in time.
      ::poll(fds, 2, 1000);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
      }
    }
    amqp_frame_t frame{};
    timeval zero{0, 0};
    int res = amqp_simple_wait_frame_noblock(state, &frame, &zero);
    if (res == AMQP_STATUS_TIMEOUT) continue;
    if (res != AMQP_STATUS_OK) {
      Shutdown(LibraryError("connection lost", res));
      break;
    }
    HandleFrame(frame);
    if (state) amqp_maybe_release_buffers(state);
  }
  // Commands posted while the loop was ending.
  Shutdown(std::nullopt);
}

// ---- BrokerConnection ----------------------------------------------------

BrokerConnection::BrokerConnection(Key) : wire_(std::make_unique<Wire>()) {}

BrokerConnection::~BrokerConnection() {
  {
    std::lock_guard lock(wire_->mu);
    wire_->stop = true;
  }
  if (wire_->wake_fd >= 0) wire_->Wake();
  if (!io_.joinable()) return;
  if (io_.get_id() == std::this_thread::get_id()) {
    // The I/O thread cannot join itself, and it would go on with the state
    // freed here: a command or listener that held the last handle breaks the
    // rule that they hold none.
    std::fputs("amqp: a connection's last handle was released on its own I/O thread\n", stderr);
    std::abort();
  }
  // The I/O thread closes the connection politely, but a broker that does
  // not answer, or a link that takes no more bytes, would hold it in a read
  // (up to the RPC bound) or a write (without end). After a short grace the
  // socket is shut down under it, which ends either at once.
  {
    std::unique_lock lock(wire_->mu);
    if (!wire_->cv.wait_for(lock, kStopGrace, [&] { return wire_->dead; }) && wire_->sock_fd >= 0) {
      ::shutdown(wire_->sock_fd, SHUT_RDWR);
    }
  }
  io_.join();
}

bool BrokerConnection::IsClosed() const {
  return wire_->closed.load();
}

std::uint64_t BrokerConnection::CommandsRun() const {
  return wire_->commands_run.load(std::memory_order_relaxed);
}

void BrokerConnection::Post(std::function<void(Wire&)> cmd, std::function<void()> on_closed) {
  {
    std::lock_guard lock(wire_->mu);
    if (!wire_->dead) {
      wire_->commands.push_back(Command{std::move(cmd), std::move(on_closed)});
      wire_->Wake();
      return;
    }
  }
  on_closed();
}

std::optional<std::optional<Error>> BrokerConnection::WaitClose(const Context& ctx) {
  std::unique_lock lock(wire_->mu);
  if (!ctx.Wait(wire_->cv, lock, [&] { return wire_->dead; })) return std::nullopt;
  return wire_->close_err;
}

void BrokerConnection::NotifyBlocked(std::function<void(bool)> f) {
  std::lock_guard lock(wire_->mu);
  wire_->blocked_listeners.push_back(std::move(f));
}

Status BrokerConnection::Close(const Context& ctx) {
  return Unit(Call<std::monostate>(ctx, [](Wire& w) -> Result<std::monostate> {
    amqp_rpc_reply_t r = amqp_connection_close(w.state, AMQP_REPLY_SUCCESS);
    (void)r;  // a broker that does not answer still loses the connection
    w.Shutdown(std::nullopt);
    return std::monostate{};
  }));
}

Result<std::shared_ptr<Channel>> BrokerConnection::OpenChannel(const Context& ctx) {
  auto state = Call<std::shared_ptr<ChannelState>>(
      ctx, [](Wire& w) -> Result<std::shared_ptr<ChannelState>> {
        std::uint16_t id = 0;
        for (int tries = 0; tries < w.channel_max; ++tries) {
          std::uint16_t cand = w.next_channel;
          w.next_channel = cand >= w.channel_max ? 1 : cand + 1;
          if (!w.channels.contains(cand)) {
            id = cand;
            break;
          }
        }
        if (id == 0) return Fail("amqp: channel open: no free channel id");
        amqp_channel_open(w.state, id);
        if (auto st = w.CheckReply(id, "channel open"); !st) return Fail(st.error());
        auto cs = std::make_shared<ChannelState>();
        cs->id = id;
        w.channels[id] = cs;
        return cs;
      });
  if (!state) return Fail(state.error());
  return std::make_shared<Channel>(shared_from_this(), std::move(*state));
}

// ---- dial --------------------------------------------------------------------

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

struct Address {
  std::string host;
  int port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
};

Result<Address> ParseAddress(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(fmt::format("amqp: dial: invalid URL: {}", parsed.error().message()));
  const boost::urls::url_view u = *parsed;
  if (u.scheme() != "amqp")
    return Fail(fmt::format("amqp: dial: unsupported scheme \"{}\"", u.scheme()));
  Address a;
  a.host = u.host_address();
  if (a.host.empty()) a.host = "localhost";
  if (u.has_port()) {
    // A port past 16 bits would be dialled as port 0: name it instead.
    if (!u.port().empty() && u.port_number() == 0 &&
        u.port().find_first_not_of('0') != std::string_view::npos)
      return Fail(
          fmt::format("amqp: dial: port {} out of range 0-65535", std::string_view(u.port())));
    a.port = static_cast<int>(u.port_number());
  }
  if (u.has_userinfo()) a.user = std::string(u.user());
  if (u.has_password()) a.password = std::string(u.password());
  std::string path = u.path();
  if (!path.empty() && path != "/") a.vhost = path.front() == '/' ? path.substr(1) : path;
  return a;
}

// The TCP connection to the broker, made as rabbitmq-c makes its own
// (non-blocking, closed on exec, no delay, keep-alive; each address in turn,
// all within the dial time-out), except that it is given up as soon as ctx
// ends, which the library's own connect cannot be. The descriptor, or the
// library's status for the failure.
std::expected<int, int> ConnectTcp(const Address& a, std::chrono::milliseconds timeout,
                                   const Context& ctx) {
  // A dial given up waits at most this long for its connect to notice.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(a.port);
  if (::getaddrinfo(a.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = AMQP_STATUS_SOCKET_ERROR;
  for (const addrinfo* ai = list.get(); ai != nullptr && !ctx.Done(); ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    bool connected = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
                     ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 &&
                     ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    bool pending = !connected && errno == EINPROGRESS;
    status = AMQP_STATUS_SOCKET_ERROR;
    while (pending && !ctx.Done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        status = AMQP_STATUS_TIMEOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
    if (connected) return fd;
    ::close(fd);
  }
  return std::unexpected(status);
}

// Opens the socket and logs in; the error names where, never the password.
Status Login(amqp_connection_state_t state, const Address& a, const DialConfig& config,
             const Context& ctx) {
  const std::string where = fmt::format("{}:{}", a.host, a.port);
  auto given_up = [&] { return Fail(ctx.Err()->Wrap(fmt::format("amqp: dial {}", where))); };
  if (ctx.Done()) return given_up();
  amqp_socket_t* sock = amqp_tcp_socket_new(state);
  if (sock == nullptr) return Fail("amqp: dial: cannot make a socket");
  auto fd = ConnectTcp(a, config.DialTimeout, ctx);
  if (!fd && ctx.Done()) return given_up();
  if (!fd) return Fail(LibraryError(fmt::format("dial {}", where), fd.error()));
  amqp_tcp_socket_set_sockfd(sock, *fd);  // the state closes it from now on
  timeval rpc_tv = ToTimeval(config.RPCTimeout);
  amqp_set_handshake_timeout(state, &rpc_tv);
  amqp_set_rpc_timeout(state, &rpc_tv);
  // A dial given up while the broker is slow to answer ends at once: the
  // socket's shutdown wakes the library's wait. The descriptor stays open
  // until the state is destroyed, after this callback is gone.
  std::stop_callback wake(ctx.StopToken(), [fd = *fd] { ::shutdown(fd, SHUT_RDWR); });
  // rabbitmq-c always announces the locale en_US, which is what callers ask for.
  amqp_rpc_reply_t r = amqp_login(state, a.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE,
                                  static_cast<int>(config.Heartbeat.count()),
                                  AMQP_SASL_METHOD_PLAIN, a.user.c_str(), a.password.c_str());
  if (ctx.Done()) return given_up();
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    return Fail(
        ServerError(m->reply_code, S(m->reply_text)).Wrap(fmt::format("amqp: dial {}", where)));
  }
  return Fail(LibraryError(fmt::format("dial {} login", where),
                           r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                               ? r.library_error
                               : AMQP_STATUS_UNEXPECTED_STATE));
}

// "host:port" of the socket's local end; empty when it cannot be read.
std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<BrokerConnection>> DialWithConfig(const std::string& url,
                                                         const DialConfig& config,
                                                         const Context& ctx) {
  auto address = ParseAddress(url);
  if (!address) return Fail(address.error());
  auto conn = std::make_shared<BrokerConnection>(BrokerConnection::Key{});
  Wire& w = *conn->wire_;
  w.owner = conn;
  w.state = amqp_new_connection();
  if (w.state == nullptr) return Fail("amqp: dial: out of memory");
  if (auto st = Login(w.state, *address, config, ctx); !st) return Fail(st.error());
  int cmax = amqp_get_channel_max(w.state);
  w.channel_max = static_cast<std::uint16_t>(cmax <= 0 || cmax > 65535 ? 65535 : cmax);
  conn->local_addr_ = LocalAddress(amqp_get_sockfd(w.state));
  if (const amqp_table_t* props = amqp_get_server_properties(w.state)) {
    for (const auto& [k, v] : DecodeTable(*props)) {
      if (const auto* s = std::get_if<std::string>(&v)) conn->server_props_[k] = *s;
    }
  }
  w.sock_fd = amqp_get_sockfd(w.state);
  w.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w.wake_fd < 0) return Fail("amqp: dial: eventfd failed");
  conn->io_ = std::thread([&w] { w.Loop(); });
  return conn;
}

}  // namespace tools::rabbitmq
