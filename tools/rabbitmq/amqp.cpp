/*
 * Wraps the rabbitmq-c client in a connection whose library state is used by one I/O thread only.
 * DialWithConfig parses the URL, logs in, records the local address and the server's string
 * properties, and then starts Loop. Callers reach the state only through Post, which queues a
 * command on a mutex-guarded deque and wakes the loop through an eventfd. The loop runs queued
 * commands in order, then polls the socket and dispatches incoming frames in HandleFrame.
 * Channels, consumer streams and deliveries share ChannelState objects, and Shutdown marks the
 * connection dead once, ends every channel and stream, and hands pending commands their on_closed.
 */
#include "tools/rabbitmq/amqp.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/rabbitmq/wire.hpp"

namespace tools::rabbitmq {

// The ClosedError payload marks the failure as a closed channel or connection, whatever the text
// says.
Error ErrClosed() {
  return Error::WithPayload(std::string(kErrClosedText), ClosedError{});
}

namespace {

// Library failures carry code 0 and false in the payload. ServerError, in contrast, carries the
// broker's reply code and true.
Error LibraryError(std::string_view op, int status) {
  return Error::WithPayload(fmt::format("amqp: {}: {}", op, amqp_error_string2(status)),
                            AmqpError{0, amqp_error_string2(status), false});
}

Error ServerError(int code, std::string reason) {
  std::string text = fmt::format("amqp: server exception ({}): {}", code, reason);
  return Error::WithPayload(std::move(text), AmqpError{code, std::move(reason), true});
}

// Sets each property only when its flag bit is set, so unset fields keep the Publishing defaults;
// the body is always taken. HandleFrame calls this before amqp_destroy_message releases the
// message.
Publishing DecodeMessage(const amqp_message_t& m) {
  Publishing p;
  const amqp_basic_properties_t& pr = m.properties;
  const auto f = pr._flags;
  if (f & AMQP_BASIC_HEADERS_FLAG) p.Headers = DecodeTable(pr.headers);
  if (f & AMQP_BASIC_CONTENT_TYPE_FLAG) p.ContentType = S(pr.content_type);
  if (f & AMQP_BASIC_CONTENT_ENCODING_FLAG) p.ContentEncoding = S(pr.content_encoding);
  if (f & AMQP_BASIC_DELIVERY_MODE_FLAG) p.DeliveryMode = pr.delivery_mode;
  if (f & AMQP_BASIC_PRIORITY_FLAG) p.Priority = pr.priority;
  if (f & AMQP_BASIC_CORRELATION_ID_FLAG) p.CorrelationId = S(pr.correlation_id);
  if (f & AMQP_BASIC_REPLY_TO_FLAG) p.ReplyTo = S(pr.reply_to);
  if (f & AMQP_BASIC_EXPIRATION_FLAG) p.Expiration = S(pr.expiration);
  if (f & AMQP_BASIC_MESSAGE_ID_FLAG) p.MessageId = S(pr.message_id);
  if (f & AMQP_BASIC_TIMESTAMP_FLAG) p.Timestamp = pr.timestamp;
  if (f & AMQP_BASIC_TYPE_FLAG) p.Type = S(pr.type);
  if (f & AMQP_BASIC_USER_ID_FLAG) p.UserId = S(pr.user_id);
  if (f & AMQP_BASIC_APP_ID_FLAG) p.AppId = S(pr.app_id);
  p.Body = S(m.body);
  return p;
}

// Splits milliseconds into seconds and microseconds: 2500ms gives tv_sec 2 and tv_usec 500000.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Result<monostate> to Status (no monadic transform in this library yet).
Status Unit(const Result<std::monostate>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// A queued unit of I/O work. run receives the library state on the I/O thread; on_closed is called
// in its place once the connection is dead.
struct Command {
  std::function<void(void*)> run;
  std::function<void()> on_closed;
};

}  // namespace

// State that one channel shares between its Channel handle, its deliveries (by weak reference) and
// the connection's channel map. open starts true and, once false, is never set back.
struct ChannelState {
  std::uint16_t id = 0;
  // Atomic because Channel::IsClosed reads it from any thread, while the change to false happens
  // in CloseLocal under close_mu.
  std::atomic<bool> open{true};
  // Consumers of the channel; touched only on the I/O thread.
  std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
  std::mutex close_mu;  // guards on_close and the change of open to false
  std::vector<std::function<void()>> on_close;

  // Flips open and takes the listeners under close_mu, then ends the consumer streams and runs the
  // listeners outside the lock, so a listener may call NotifyClose without blocking on close_mu. A
  // second call finds no listeners and no consumers, and so does nothing more.
  void CloseLocal() {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(close_mu);
      open.store(false);
      listeners.swap(on_close);
    }
    for (auto& [tag, stream] : consumers) stream->End();
    consumers.clear();
    for (auto& f : listeners) f();
  }

  // While the channel is open, f is stored; once closed, f runs at once on the caller's thread.
  // Testing open and pushing under the same lock that CloseLocal uses means a listener cannot slip
  // in after the swap and be left uncalled.
  void NotifyClose(std::function<void()> f) {
    {
      std::lock_guard lock(close_mu);
      if (open.load()) {
        on_close.push_back(std::move(f));
        return;
      }
    }
    f();
  }
};

// The connection's hidden state. Fields under mu are shared between caller threads and the I/O
// thread; the channel fields below belong to the I/O thread alone.
struct BrokerConnection::Impl {
  amqp_connection_state_t state = nullptr;
  // eventfd that Post and the destructor write to, so that Loop's poll returns before its
  // one-second bound.
  int wake_fd = -1;

  std::mutex mu;  // guards the fields below
  std::condition_variable_any cv;
  std::deque<Command> commands;
  // The socket while the state owns it, so that a stop can shut it down
  // under a read or a write that the broker holds up.
  int sock_fd = -1;
  // Set once by Shutdown. After that, Post calls on_closed directly and WaitClose returns.
  bool dead = false;
  bool stop = false;  // the handle is being destroyed
  std::optional<Error> close_err;
  std::vector<std::function<void(bool)>> blocked_listeners;

  // I/O thread only.
  std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels;
  std::uint16_t next_channel = 1;
  // Replaced after login by the broker's channel limit, capped to 65535.
  std::uint16_t channel_max = 2047;

  // Frees the library state only if Shutdown has not already freed it and set it to nullptr.
  ~Impl() {
    if (state) amqp_destroy_connection(state);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  // Adds 1 to the eventfd counter. A failed write is ignored: the loop also wakes on its
  // one-second poll bound.
  void Wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
};

// ---- DeliveryStream ------------------------------------------------------

std::optional<Delivery> DeliveryStream::Receive(const Context& ctx) {
  // Waits until a delivery is queued or the stream has ended. Deliveries queued before End are
  // still handed out; nullopt comes only with an empty queue, either after End or because ctx
  // finished.
  std::unique_lock lock(mu_);
  ctx.Wait(cv_, lock, [&] { return ended_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  Delivery d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

void DeliveryStream::Push(Delivery d) {
  std::lock_guard lock(mu_);
  // Deliveries arriving after End are dropped.
  if (ended_) return;
  queue_.push_back(std::move(d));
  cv_.notify_all();
}

void DeliveryStream::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

// ---- BrokerConnection ----------------------------------------------------

BrokerConnection::BrokerConnection(Key) : impl_(std::make_unique<Impl>()) {}

// stop is set under mu because Loop reads it in the same critical section in which it takes the
// commands; the wake then makes the loop see it on its next pass.
BrokerConnection::~BrokerConnection() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  if (impl_->wake_fd >= 0) impl_->Wake();
  // A connection whose dial failed before the thread started has nothing to join.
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
    std::unique_lock lock(impl_->mu);
    // Waits up to kStopGrace for Loop to reach Shutdown. Shutdown resets sock_fd to -1, so the
    // socket is shut down only while the library state still owns it.
    if (!impl_->cv.wait_for(lock, kStopGrace, [&] { return impl_->dead; }) && impl_->sock_fd >= 0) {
      ::shutdown(impl_->sock_fd, SHUT_RDWR);
    }
  }
  io_.join();
}

// While the connection is alive, queues cmd and wakes the loop. Once it is dead, calls on_closed
// on the caller's thread outside mu, so a callback that posts again does not block on the lock it
// already holds.
void BrokerConnection::Post(std::function<void(void*)> cmd, std::function<void()> on_closed) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->dead) {
      impl_->commands.push_back(Command{std::move(cmd), std::move(on_closed)});
      impl_->Wake();
      return;
    }
  }
  on_closed();
}

// Runs on the I/O thread. Channels are closed before the dead check, and a later call finds the
// map already empty. Only the first call past the check records err, takes the queued commands and
// frees the state, so WaitClose reports the first reason for closing.
void BrokerConnection::Shutdown(std::optional<Error> err) {
  for (auto& [id, ch] : impl_->channels) ch->CloseLocal();
  impl_->channels.clear();
  std::deque<Command> pending;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->dead) return;
    impl_->dead = true;
    impl_->sock_fd = -1;  // closed with the state below
    impl_->close_err = std::move(err);
    pending.swap(impl_->commands);
    closed_.store(true);
    impl_->cv.notify_all();
  }
  // Pending callbacks run outside mu; if one calls Post, Post sees dead and calls on_closed
  // directly.
  for (auto& c : pending) c.on_closed();
  if (impl_->state) {
    amqp_destroy_connection(impl_->state);
    impl_->state = nullptr;
  }
}

// Outer nullopt means ctx ended first. Otherwise the inner value is the error that closed the
// connection, or nullopt for an orderly close from Close, the destructor or the end of the loop.
std::optional<std::optional<Error>> BrokerConnection::WaitClose(const Context& ctx) {
  std::unique_lock lock(impl_->mu);
  if (!ctx.Wait(impl_->cv, lock, [&] { return impl_->dead; })) return std::nullopt;
  return impl_->close_err;
}

// Listeners are only ever added; HandleFrame calls a copy of this list.
void BrokerConnection::NotifyBlocked(std::function<void(bool)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->blocked_listeners.push_back(std::move(f));
}

// Turns the reply to the synchronous method just sent into a Status. A missing reply or a library
// error leaves the state unusable and shuts the whole connection down. A broker channel close is
// answered with close-ok and drops only that channel. A broker connection close is answered and
// shuts down. Any other server method fails the call without closing anything.
Status BrokerConnection::CheckReply(std::uint16_t channel, std::string_view op) {
  amqp_connection_state_t s = impl_->state;
  amqp_rpc_reply_t r = amqp_get_rpc_reply(s);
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
        // close-ok goes out before Shutdown frees the state it is sent on.
        amqp_send_method(s, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        Shutdown(err);
        return Fail(err);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        Error err = ServerError(m->reply_code, S(m->reply_text));
        amqp_channel_close_ok_t ok{};
        amqp_send_method(s, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        // Only a channel still in the map is ended locally and removed.
        if (auto it = impl_->channels.find(channel); it != impl_->channels.end()) {
          it->second->CloseLocal();
          impl_->channels.erase(it);
        }
        return Fail(err);
      }
      return Fail(ServerError(0, fmt::format("unexpected reply method {}", r.reply.id)));
  }
  return {};
}

// Handles one frame read by Loop outside any command; frames that are not methods are ignored.
void BrokerConnection::HandleFrame(void* raw) {
  auto& frame = *static_cast<amqp_frame_t*>(raw);
  amqp_connection_state_t s = impl_->state;
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  const std::uint16_t ch = frame.channel;
  switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* m = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
      Delivery d;
      d.ConsumerTag = S(m->consumer_tag);
      d.DeliveryTag = m->delivery_tag;
      d.Redelivered = m->redelivered != 0;
      d.Exchange = S(m->exchange);
      d.RoutingKey = S(m->routing_key);
      amqp_message_t msg{};
      // The message's content is read right after the deliver method, on the same channel, before
      // Loop reads the next frame. A failed read closes the whole connection.
      amqp_rpc_reply_t r = amqp_read_message(s, ch, &msg, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        Shutdown(LibraryError("read message", r.library_error));
        return;
      }
      d.Message = DecodeMessage(msg);
      amqp_destroy_message(&msg);
      auto it = impl_->channels.find(ch);
      // The content has already been read, so a delivery for an untracked channel is simply
      // dropped here without upsetting the frame sequence.
      if (it == impl_->channels.end()) return;
      // Weak references let Ack, Reject and Nack reach the connection and channel later without
      // keeping either alive. fromChannel is what DeliveryCall checks before acting.
      d.conn = weak_from_this();
      d.fromChannel = true;
      d.channel = it->second;
      // A delivery whose consumer tag has no stream, such as one already cancelled, is dropped.
      if (auto c = it->second->consumers.find(d.ConsumerTag); c != it->second->consumers.end()) {
        c->second->Push(std::move(d));
      }
      return;
    }
    // The returned message is still read in full, so the frames that follow stay in step.
    case AMQP_BASIC_RETURN_METHOD: {
      // An unroutable mandatory message: nobody here waits for it.
      amqp_message_t msg{};
      amqp_rpc_reply_t r = amqp_read_message(s, ch, &msg, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        Shutdown(LibraryError("read returned message", r.library_error));
        return;
      }
      amqp_destroy_message(&msg);
      return;
    }
    // A cancel sent by the broker ends that consumer's stream, so Receive returns nullopt once the
    // stream is drained.
    case AMQP_BASIC_CANCEL_METHOD: {
      auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
      if (auto it = impl_->channels.find(ch); it != impl_->channels.end()) {
        auto& consumers = it->second->consumers;
        if (auto c = consumers.find(S(m->consumer_tag)); c != consumers.end()) {
          c->second->End();
          consumers.erase(c);
        }
      }
      return;
    }
    // The broker closed the channel: close-ok is sent, then the channel's listeners and streams
    // are ended.
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(s, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (auto it = impl_->channels.find(ch); it != impl_->channels.end()) {
        it->second->CloseLocal();
        impl_->channels.erase(it);
      }
      return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      Error err = ServerError(m->reply_code, S(m->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(s, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Shutdown(err);
      return;
    }
    // The list is copied under mu and called outside it, so a listener that calls NotifyBlocked
    // does not block on mu. blocked is true for Blocked and false for Unblocked.
    case AMQP_CONNECTION_BLOCKED_METHOD:
    case AMQP_CONNECTION_UNBLOCKED_METHOD: {
      const bool blocked = frame.payload.method.id == AMQP_CONNECTION_BLOCKED_METHOD;
      std::vector<std::function<void(bool)>> listeners;
      {
        std::lock_guard lock(impl_->mu);
        listeners = impl_->blocked_listeners;
      }
      for (auto& f : listeners) f(blocked);
      return;
    }
    default:
      return;
  }
}

// Each pass takes every queued command together with the stop flag, runs the commands in order,
// and then either ends the connection or waits for one frame. Commands run before the socket is
// read, so a posted call is not held behind an idle poll.
void BrokerConnection::Loop() {
  for (;;) {
    std::deque<Command> batch;
    bool stop = false;
    {
      std::lock_guard lock(impl_->mu);
      batch.swap(impl_->commands);
      stop = impl_->stop;
    }
    for (auto& c : batch) {
      // An earlier command in the batch may have shut the connection down; the remaining commands
      // get on_closed instead.
      if (impl_->state == nullptr) {
        c.on_closed();
        continue;
      }
      c.run(impl_->state);
      if (impl_->state) amqp_maybe_release_buffers(impl_->state);
    }
    // Leaves once a command or the previous frame has closed the connection.
    if (impl_->state == nullptr) break;
    if (stop) {
      // The last handle is gone without a Close: end the connection politely.
      amqp_connection_close(impl_->state, AMQP_REPLY_SUCCESS);
      Shutdown(std::nullopt);
      break;
    }
    amqp_connection_state_t s = impl_->state;
    // Polls only when the library has no frame queued and no bytes buffered. Otherwise a frame
    // already in memory would wait for the socket to become readable again.
    if (!amqp_frames_enqueued(s) && !amqp_data_in_buffer(s)) {
      pollfd fds[2] = {{amqp_get_sockfd(s), POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
      // Wake at least every second so heartbeats go out in time.
      ::poll(fds, 2, 1000);
      // Drains the eventfd counter so the next poll does not return at once; the descriptor is
      // nonblocking, so this read never waits.
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto r = ::read(impl_->wake_fd, &n, sizeof n);
      }
    }
    amqp_frame_t frame{};
    timeval zero{0, 0};
    // Zero timeout: the poll above has already waited, so this only takes a frame that is ready. A
    // time-out just starts the next pass.
    int res = amqp_simple_wait_frame_noblock(s, &frame, &zero);
    if (res == AMQP_STATUS_TIMEOUT) continue;
    if (res != AMQP_STATUS_OK) {
      Shutdown(LibraryError("connection lost", res));
      break;
    }
    HandleFrame(&frame);
    if (impl_->state) amqp_maybe_release_buffers(impl_->state);
  }
  // Commands posted while the loop was ending.
  Shutdown(std::nullopt);
}

// Runs the close handshake on the I/O thread and then Shutdown with no error, so WaitClose reports
// an orderly close.
Status BrokerConnection::Close(const Context& ctx) {
  return Unit(Call<std::monostate>(ctx, [this](void* st) -> Result<std::monostate> {
    auto* s = static_cast<amqp_connection_state_t>(st);
    amqp_rpc_reply_t r = amqp_connection_close(s, AMQP_REPLY_SUCCESS);
    (void)r;  // a broker that does not answer still loses the connection
    Shutdown(std::nullopt);
    return std::monostate{};
  }));
}

Result<std::shared_ptr<Channel>> BrokerConnection::OpenChannel(const Context& ctx) {
  auto self = shared_from_this();
  auto state = Call<std::shared_ptr<ChannelState>>(
      ctx, [this](void* st) -> Result<std::shared_ptr<ChannelState>> {
        auto* s = static_cast<amqp_connection_state_t>(st);
        std::uint16_t id = 0;
        // Searches ids round-robin from next_channel, wrapping from channel_max to 1, for at most
        // channel_max tries. With channel_max 3, next_channel 3 and ids 3 and 1 taken, it tries 3,
        // then 1, then 2 and picks 2. Id 0 is never handed out, so id 0 here means no free id.
        for (int tries = 0; tries < impl_->channel_max; ++tries) {
          std::uint16_t cand = impl_->next_channel;
          impl_->next_channel = cand >= impl_->channel_max ? 1 : cand + 1;
          if (!impl_->channels.contains(cand)) {
            id = cand;
            break;
          }
        }
        if (id == 0) return Fail("amqp: channel open: no free channel id");
        amqp_channel_open(s, id);
        if (auto st2 = CheckReply(id, "channel open"); !st2) return Fail(st2.error());
        auto cs = std::make_shared<ChannelState>();
        cs->id = id;
        // Recorded only after the broker confirmed the open, so HandleFrame routes deliveries only
        // to opened channels.
        impl_->channels[id] = cs;
        return cs;
      });
  if (!state) return Fail(state.error());
  // The Channel holds a strong reference, so the connection lives at least as long as any channel
  // handle.
  return std::make_shared<Channel>(std::move(self), std::move(*state));
}

Result<std::shared_ptr<BrokerConnection>> DialWithConfig(const std::string& url,
                                                         const DialConfig& config) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(fmt::format("amqp: dial: invalid URL: {}", parsed.error().message()));
  const boost::urls::url_view u = *parsed;
  if (u.scheme() != "amqp")
    return Fail(fmt::format("amqp: dial: unsupported scheme \"{}\"", u.scheme()));
  std::string host = u.host_address();
  if (host.empty()) host = "localhost";
  int port = u.has_port() ? static_cast<int>(u.port_number()) : 5672;
  std::string user = u.has_userinfo() ? std::string(u.user()) : "guest";
  std::string password = u.has_password() ? std::string(u.password()) : "guest";
  std::string vhost = u.path();
  if (vhost.empty() || vhost == "/") {
    vhost = "/";
  } else if (vhost.front() == '/') {
    vhost.erase(0, 1);
  }
  const std::string where = fmt::format("{}:{}", host, port);

  auto conn = std::make_shared<BrokerConnection>(BrokerConnection::Key{});
  BrokerConnection::Impl& im = *conn->impl_;
  im.state = amqp_new_connection();
  if (im.state == nullptr) return Fail("amqp: dial: out of memory");
  amqp_socket_t* sock = amqp_tcp_socket_new(im.state);
  if (sock == nullptr) return Fail("amqp: dial: cannot make a socket");
  timeval dial_tv = ToTimeval(config.DialTimeout);
  // DialTimeout bounds only the socket open; RPCTimeout below bounds the handshake and each later
  // synchronous reply.
  int rc = amqp_socket_open_noblock(sock, host.c_str(), port, &dial_tv);
  if (rc != AMQP_STATUS_OK) return Fail(LibraryError(fmt::format("dial {}", where), rc));
  timeval rpc_tv = ToTimeval(config.RPCTimeout);
  amqp_set_handshake_timeout(im.state, &rpc_tv);
  amqp_set_rpc_timeout(im.state, &rpc_tv);
  // rabbitmq-c always announces the locale en_US, which is what callers ask for.
  amqp_rpc_reply_t r = amqp_login(im.state, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE,
                                  static_cast<int>(config.Heartbeat.count()),
                                  AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  // A broker refusal arrives as a connection close and keeps the broker's code and text; any other
  // failure becomes a library error, with an unexpected-state status when the library gave no
  // code.
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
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
  int cmax = amqp_get_channel_max(im.state);
  // A non-positive limit or one above 65535 becomes 65535.
  im.channel_max = static_cast<std::uint16_t>(cmax <= 0 || cmax > 65535 ? 65535 : cmax);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Records the local address as ip:port, with IPv6 in brackets such as [::1]:40000. Any other
  // family, or a failed getsockname, leaves local_addr_ unset.
  if (::getsockname(amqp_get_sockfd(im.state), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      conn->local_addr_ = fmt::format("{}:{}", buf, ntohs(a->sin_port));
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      conn->local_addr_ = fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
    }
  }
  const amqp_table_t* props = amqp_get_server_properties(im.state);
  if (props) {
    // Only string-valued server properties are kept; values of other types are skipped.
    for (const auto& [k, v] : DecodeTable(*props)) {
      if (const auto* s = std::get_if<std::string>(&v)) conn->server_props_[k] = *s;
    }
  }
  // Made visible to the destructor, which shuts the socket down if the loop does not finish within
  // its grace.
  im.sock_fd = amqp_get_sockfd(im.state);
  im.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (im.wake_fd < 0) return Fail("amqp: dial: eventfd failed");
  // The thread captures a raw pointer, so it holds no handle of its own; the destructor joins it
  // before the connection is freed.
  conn->io_ = std::thread([c = conn.get()] { c->Loop(); });
  return conn;
}

// ---- Channel -------------------------------------------------------------

namespace {
// Runs f on the I/O thread after checking that the channel is still open, and maps f's Status to
// the monostate result that Call carries.
template <class F>
Status ChannelCall(BrokerConnection& conn, const std::shared_ptr<ChannelState>& st,
                   const Context& ctx, F f) {
  return Unit(
      conn.Call<std::monostate>(ctx, [st, f = std::move(f)](void* s) -> Result<std::monostate> {
        if (!st->open.load()) return Fail(ErrClosed());
        auto r = f(static_cast<amqp_connection_state_t>(s));
        if (!r) return Fail(r.error());
        return std::monostate{};
      }));
}
}  // namespace

bool Channel::IsClosed() const {
  // A channel counts as closed if it or its connection is closed.
  return !state_->open.load() || conn_->IsClosed();
}
void Channel::NotifyClose(std::function<void()> f) const {
  state_->NotifyClose(std::move(f));
}
std::uint16_t Channel::Id() const {
  return state_->id;
}

// noWait is not passed on: the declare always waits for the broker's reply through CheckReply.
Status Channel::ExchangeDeclare(const Context& ctx, const std::string& name,
                                const std::string& kind, bool durable, bool autoDelete,
                                bool internal, bool /*noWait*/, const Table& args) {
  return ChannelCall(
      *conn_, state_, ctx, [=, c = conn_.get(), id = state_->id](amqp_connection_state_t s) {
        EncodedTable t(args);
        amqp_exchange_declare(s, id, B(name), B(kind), 0, durable, autoDelete, internal, t.table);
        return c->CheckReply(id, "exchange declare");
      });
}

Result<Queue> Channel::QueueDeclare(const Context& ctx, const std::string& name, bool durable,
                                    bool autoDelete, bool exclusive, bool /*noWait*/,
                                    const Table& args) {
  auto st = state_;
  auto* c = conn_.get();
  return conn_->Call<Queue>(ctx, [=](void* sv) -> Result<Queue> {
    if (!st->open.load()) return Fail(ErrClosed());
    auto* s = static_cast<amqp_connection_state_t>(sv);
    EncodedTable t(args);
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(s, st->id, B(name), 0, durable, exclusive, autoDelete, t.table);
    if (auto r = c->CheckReply(st->id, "queue declare"); !r) return Fail(r.error());
    Queue q;
    // A null reply body leaves the Queue at its defaults.
    if (ok) {
      q.Name = S(ok->queue);
      q.Messages = static_cast<int>(ok->message_count);
      q.Consumers = static_cast<int>(ok->consumer_count);
    }
    return q;
  });
}

Status Channel::QueueBind(const Context& ctx, const std::string& name, const std::string& key,
                          const std::string& exchange, bool /*noWait*/, const Table& args) {
  return ChannelCall(*conn_, state_, ctx,
                     [=, c = conn_.get(), id = state_->id](amqp_connection_state_t s) {
                       EncodedTable t(args);
                       amqp_queue_bind(s, id, B(name), B(exchange), B(key), t.table);
                       return c->CheckReply(id, "queue bind");
                     });
}

// The counts are narrowed to the protocol widths: prefetchCount to 16 bits and prefetchSize to 32
// bits, so a count of 70000 is sent as 4464.
Status Channel::Qos(const Context& ctx, int prefetchCount, int prefetchSize, bool global) {
  return ChannelCall(*conn_, state_, ctx,
                     [=, c = conn_.get(), id = state_->id](amqp_connection_state_t s) {
                       amqp_basic_qos(s, id, static_cast<std::uint32_t>(prefetchSize),
                                      static_cast<std::uint16_t>(prefetchCount), global ? 1 : 0);
                       return c->CheckReply(id, "basic qos");
                     });
}

Result<std::shared_ptr<DeliveryStream>> Channel::Consume(const Context& ctx,
                                                         const std::string& queue,
                                                         const std::string& consumer, bool autoAck,
                                                         bool exclusive, bool noLocal,
                                                         bool /*noWait*/, const Table& args) {
  auto st = state_;
  auto* c = conn_.get();
  return conn_->Call<std::shared_ptr<DeliveryStream>>(
      ctx, [=](void* sv) -> Result<std::shared_ptr<DeliveryStream>> {
        if (!st->open.load()) return Fail(ErrClosed());
        auto* s = static_cast<amqp_connection_state_t>(sv);
        EncodedTable t(args);
        amqp_basic_consume_ok_t* ok = amqp_basic_consume(s, st->id, B(queue), B(consumer), noLocal,
                                                         autoAck, exclusive, t.table);
        if (auto r = c->CheckReply(st->id, "basic consume"); !r) return Fail(r.error());
        // The stream is keyed by the tag in the broker's reply, or by the requested tag when there
        // is no reply body. HandleFrame matches each delivery against this key.
        std::string tag = ok ? S(ok->consumer_tag) : consumer;
        auto stream = std::make_shared<DeliveryStream>(tag);
        st->consumers[tag] = stream;
        return stream;
      });
}

// The local stream is ended and removed whatever the broker answered, and the reply's status is
// returned.
Status Channel::Cancel(const Context& ctx, const std::string& consumer, bool /*noWait*/) {
  auto st = state_;
  return ChannelCall(*conn_, state_, ctx, [=, c = conn_.get()](amqp_connection_state_t s) {
    amqp_basic_cancel(s, st->id, B(consumer));
    auto r = c->CheckReply(st->id, "basic cancel");
    if (auto it = st->consumers.find(consumer); it != st->consumers.end()) {
      it->second->End();
      st->consumers.erase(it);
    }
    return r;
  });
}

Status Channel::Publish(const Context& ctx, const std::string& exchange, const std::string& key,
                        bool mandatory, bool immediate, const Publishing& msg) {
  // A caller whose context has already ended (a log line written after its
  // request finished) still gets its message out: the write is local and
  // quick, so wait for it a short while instead of giving up at once.
  std::optional<std::pair<Context, CancelFunc>> grace;
  if (ctx.Done()) grace.emplace(Context::Background().WithTimeout(kPublishGrace));
  const Context& wait = grace ? grace->first : ctx;
  // The grace timer, when there is one, is cancelled when Publish returns.
  CancelOnExit cancel(grace ? grace->second : CancelFunc());
  // Everything the command reads is copied: the caller may give up waiting.
  return ChannelCall(
      *conn_, state_, wait,
      [=, c = conn_.get(), id = state_->id](amqp_connection_state_t s) -> Status {
        amqp_basic_properties_t p{};
        std::optional<EncodedTable> headers;
        // Empty strings leave their property unset; the numeric fields below likewise treat 0 as
        // unset.
        auto text = [&](const std::string& v, amqp_bytes_t& field, amqp_flags_t flag) {
          if (!v.empty()) {
            field = B(v);
            p._flags |= flag;
          }
        };
        if (msg.Headers) {
          // headers stays in scope until amqp_basic_publish returns, so the table that p.headers
          // points to remains in place.
          headers.emplace(*msg.Headers);
          p.headers = headers->table;
          p._flags |= AMQP_BASIC_HEADERS_FLAG;
        }
        text(msg.ContentType, p.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
        text(msg.ContentEncoding, p.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
        if (msg.DeliveryMode != 0) {
          p.delivery_mode = msg.DeliveryMode;
          p._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        }
        if (msg.Priority != 0) {
          p.priority = msg.Priority;
          p._flags |= AMQP_BASIC_PRIORITY_FLAG;
        }
        text(msg.CorrelationId, p.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
        text(msg.ReplyTo, p.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
        text(msg.Expiration, p.expiration, AMQP_BASIC_EXPIRATION_FLAG);
        text(msg.MessageId, p.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
        if (msg.Timestamp != 0) {
          p.timestamp = msg.Timestamp;
          p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
        }
        text(msg.Type, p.type, AMQP_BASIC_TYPE_FLAG);
        text(msg.UserId, p.user_id, AMQP_BASIC_USER_ID_FLAG);
        text(msg.AppId, p.app_id, AMQP_BASIC_APP_ID_FLAG);
        // Publish has no broker reply, so its status comes from the write alone, not from
        // CheckReply.
        int rc =
            amqp_basic_publish(s, id, B(exchange), B(key), mandatory, immediate, &p, B(msg.Body));
        if (rc != AMQP_STATUS_OK) {
          Error err = LibraryError("basic publish", rc);
          // A failed write leaves the connection in an unknown state.
          if (rc == AMQP_STATUS_SOCKET_ERROR || rc == AMQP_STATUS_CONNECTION_CLOSED ||
              rc == AMQP_STATUS_HEARTBEAT_TIMEOUT || rc == AMQP_STATUS_SSL_ERROR) {
            c->Shutdown(err);
          }
          return Fail(err);
        }
        return {};
      });
}

// Closes the channel on the broker, then locally whatever the reply, and removes it from the
// connection's map so OpenChannel can reuse its id.
Status Channel::Close(const Context& ctx) {
  auto st = state_;
  return ChannelCall(*conn_, state_, ctx, [st, c = conn_.get()](amqp_connection_state_t s) {
    amqp_channel_close(s, st->id, AMQP_REPLY_SUCCESS);
    auto r = c->CheckReply(st->id, "channel close");
    st->CloseLocal();
    c->impl_->channels.erase(st->id);
    return r;
  });
}

// ---- Delivery --------------------------------------------------------------

namespace {
// Refuses deliveries that HandleFrame did not make, and fails with ErrClosed when the connection
// or channel is gone. The work is posted under the background context rather than a caller's
// context.
Status DeliveryCall(const Delivery& d,
                    std::function<int(amqp_connection_state_t, std::uint16_t)> f) {
  if (!d.fromChannel) return Fail(std::string(kErrDeliveryNotInitializedText));
  auto conn = d.conn.lock();
  auto st = d.channel.lock();
  if (!conn || !st) return Fail(ErrClosed());
  return Unit(conn->Call<std::monostate>(
      Context::Background(), [st, f = std::move(f)](void* s) -> Result<std::monostate> {
        if (!st->open.load()) return Fail(ErrClosed());
        int rc = f(static_cast<amqp_connection_state_t>(s), st->id);
        if (rc != AMQP_STATUS_OK) return Fail(LibraryError("acknowledge", rc));
        return std::monostate{};
      }));
}
}  // namespace

// Captures the tag by value, so the posted work does not need the Delivery to outlive the call.
Status Delivery::Ack(bool multiple) const {
  const auto tag = DeliveryTag;
  return DeliveryCall(*this, [=](amqp_connection_state_t s, std::uint16_t ch) {
    return amqp_basic_ack(s, ch, tag, multiple ? 1 : 0);
  });
}

Status Delivery::Reject(bool requeue) const {
  const auto tag = DeliveryTag;
  return DeliveryCall(*this, [=](amqp_connection_state_t s, std::uint16_t ch) {
    return amqp_basic_reject(s, ch, tag, requeue ? 1 : 0);
  });
}

Status Delivery::Nack(bool multiple, bool requeue) const {
  const auto tag = DeliveryTag;
  return DeliveryCall(*this, [=](amqp_connection_state_t s, std::uint16_t ch) {
    return amqp_basic_nack(s, ch, tag, multiple ? 1 : 0, requeue ? 1 : 0);
  });
}

}  // namespace tools::rabbitmq
