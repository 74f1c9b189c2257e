#include "tools/rabbitmq/channel.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <utility>

#include "tools/rabbitmq/wire.hpp"

namespace tools::rabbitmq {

// ---- ChannelState ----------------------------------------------------------

void ChannelState::CloseLocal() {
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

void ChannelState::NotifyClose(std::function<void()> f) {
  {
    std::lock_guard lock(close_mu);
    if (open.load()) {
      on_close.push_back(std::move(f));
      return;
    }
  }
  f();
}

// ---- Channel -----------------------------------------------------------------

namespace {
// The outcome of a command that gives no value.
Result<std::monostate> Done(const Status& st) {
  if (!st) return Fail(st.error());
  return std::monostate{};
}
}  // namespace

// Every command copies what it reads: the caller may give up waiting, and
// the command still runs.
template <class T, class F>
Result<T> Channel::Run(const Context& ctx, F f) const {
  return conn_->Call<T>(ctx, [st = state_, f = std::move(f)](Wire& w) -> Result<T> {
    if (!st->open.load()) return Fail(ErrClosed());
    return f(w, *st);
  });
}

bool Channel::IsClosed() const {
  return !state_->open.load() || conn_->IsClosed();
}
void Channel::NotifyClose(std::function<void()> f) const {
  state_->NotifyClose(std::move(f));
}
std::uint16_t Channel::Id() const {
  return state_->id;
}

Status Channel::ExchangeDeclare(const Context& ctx, const ExchangeParams& params) {
  return Unit(Run<std::monostate>(ctx, [p = params](Wire& w, ChannelState& st) {
    EncodedTable t(p.Args);
    amqp_exchange_declare(w.state, st.id, B(p.Name), B(p.Kind), 0, p.Durable, p.AutoDelete,
                          p.Internal, t.table);
    return Done(w.CheckReply(st.id, "exchange declare"));
  }));
}

Result<Queue> Channel::QueueDeclare(const Context& ctx, const QueueParams& params) {
  return Run<Queue>(ctx, [p = params](Wire& w, ChannelState& st) -> Result<Queue> {
    EncodedTable t(p.Args);
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(w.state, st.id, B(p.Name), 0, p.Durable,
                                                     p.Exclusive, p.AutoDelete, t.table);
    if (auto r = w.CheckReply(st.id, "queue declare"); !r) return Fail(r.error());
    Queue q;
    if (ok) {
      q.Name = S(ok->queue);
      q.Messages = static_cast<int>(ok->message_count);
      q.Consumers = static_cast<int>(ok->consumer_count);
    }
    return q;
  });
}

Status Channel::QueueBind(const Context& ctx, const BindParams& params) {
  return Unit(Run<std::monostate>(ctx, [p = params](Wire& w, ChannelState& st) {
    EncodedTable t(p.Args);
    amqp_queue_bind(w.state, st.id, B(p.Queue), B(p.Exchange), B(p.Key), t.table);
    return Done(w.CheckReply(st.id, "queue bind"));
  }));
}

Status Channel::Qos(const Context& ctx, const QosParams& params) {
  return Unit(Run<std::monostate>(ctx, [p = params](Wire& w, ChannelState& st) {
    amqp_basic_qos(w.state, st.id, static_cast<std::uint32_t>(p.PrefetchSize),
                   static_cast<std::uint16_t>(p.PrefetchCount), p.Global ? 1 : 0);
    return Done(w.CheckReply(st.id, "basic qos"));
  }));
}

Result<std::shared_ptr<DeliveryStream>> Channel::Consume(const Context& ctx,
                                                         const ConsumeParams& params) {
  using Stream = std::shared_ptr<DeliveryStream>;
  return Run<Stream>(ctx, [p = params](Wire& w, ChannelState& st) -> Result<Stream> {
    EncodedTable t(p.Args);
    amqp_basic_consume_ok_t* ok = amqp_basic_consume(w.state, st.id, B(p.Queue), B(p.Consumer),
                                                     p.NoLocal, p.AutoAck, p.Exclusive, t.table);
    if (auto r = w.CheckReply(st.id, "basic consume"); !r) return Fail(r.error());
    std::string tag = ok ? S(ok->consumer_tag) : p.Consumer;
    auto stream = std::make_shared<DeliveryStream>(tag);
    st.consumers[tag] = stream;
    return stream;
  });
}

Status Channel::Cancel(const Context& ctx, const std::string& consumer) {
  return Unit(Run<std::monostate>(ctx, [consumer](Wire& w, ChannelState& st) {
    amqp_basic_cancel(w.state, st.id, B(consumer));
    auto r = w.CheckReply(st.id, "basic cancel");
    if (auto it = st.consumers.find(consumer); it != st.consumers.end()) {
      it->second->End();
      st.consumers.erase(it);
    }
    return Done(r);
  }));
}

Status Channel::Publish(const Context& ctx, const PublishParams& to, const Publishing& msg) {
  auto one = std::make_shared<const std::vector<Outgoing>>(1, Outgoing{to.Key, msg});
  return PublishBatch(ctx, to, one).Stopped;
}

namespace {
// Holds back the socket's partial segments while a batch is written, so its
// frames leave in full segments instead of one send each; the release sends
// what is left at once.
void Cork(int fd, bool on) {
  const int v = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}
}  // namespace

BatchWritten Channel::PublishBatch(const Context& ctx, const PublishParams& to,
                                   const OutgoingBatch& batch, std::size_t from) {
  // A caller whose context has already ended (a log line written after its
  // request finished) still gets its message out: the write is local and
  // quick, so wait for it a short while instead of giving up at once.
  std::optional<std::pair<Context, CancelFunc>> grace;
  if (ctx.Done()) grace.emplace(Context::Background().WithTimeout(kPublishGrace));
  const Context& wait = grace ? grace->first : ctx;
  CancelOnExit cancel(grace ? grace->second : CancelFunc());
  auto r =
      Run<BatchWritten>(wait, [to, batch, from](Wire& w, ChannelState& st) -> Result<BatchWritten> {
        BatchWritten out;
        const int fd = amqp_get_sockfd(w.state);
        const bool cork = batch->size() - from > 1;
        if (cork) Cork(fd, true);
        for (std::size_t i = from; i < batch->size(); ++i) {
          const Outgoing& m = (*batch)[i];
          EncodedProperties p(m.Msg);
          int rc = amqp_basic_publish(w.state, st.id, B(to.Exchange), B(m.Key), to.Mandatory,
                                      to.Immediate, &p.props, B(m.Msg.Body));
          if (rc != AMQP_STATUS_OK) {
            Error err = LibraryError("basic publish", rc);
            // A failed write leaves the connection in an unknown state.
            if (rc == AMQP_STATUS_SOCKET_ERROR || rc == AMQP_STATUS_CONNECTION_CLOSED ||
                rc == AMQP_STATUS_HEARTBEAT_TIMEOUT || rc == AMQP_STATUS_SSL_ERROR) {
              w.Shutdown(err);
            }
            out.Stopped = Fail(err);
            break;
          }
          ++out.Count;
        }
        // The descriptor went with the state when the write failed.
        if (cork && w.state) Cork(fd, false);
        return out;
      });
  if (!r) return BatchWritten{0, Fail(r.error())};
  return std::move(*r);
}

Status Channel::Close(const Context& ctx) {
  return Unit(Run<std::monostate>(ctx, [](Wire& w, ChannelState& st) {
    amqp_channel_close(w.state, st.id, AMQP_REPLY_SUCCESS);
    auto r = w.CheckReply(st.id, "channel close");
    st.CloseLocal();
    w.channels.erase(st.id);
    return Done(r);
  }));
}

}  // namespace tools::rabbitmq
