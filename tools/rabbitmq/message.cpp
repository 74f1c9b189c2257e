/*
 * Maps a Publishing to and from the C library's basic properties, hands deliveries to consumers
 * through a blocking queue, and acknowledges or rejects a delivery by running the library call on
 * its connection. EncodedProperties points at the message's strings and header table, so the
 * Publishing must outlive it. A delivery reaches its connection and channel only through weak
 * pointers, so one that outlives them fails with a closed error.
 */
#include "tools/rabbitmq/message.hpp"

#include "tools/rabbitmq/broker_connection.hpp"
#include "tools/rabbitmq/wire.hpp"

namespace tools::rabbitmq {

// ---- the library's form ------------------------------------------------------

namespace {
// The text properties: the field of a publishing, its field in the library's
// form and the flag that says it is set.
struct TextProperty {
  // Member pointers let one loop copy each text property in both directions, keeping field,
  // library field and flag together.
  std::string Publishing::*value;
  amqp_bytes_t amqp_basic_properties_t::*field;
  amqp_flags_t flag;
};
constexpr TextProperty kTextProperties[] = {
    {&Publishing::ContentType, &amqp_basic_properties_t::content_type,
     AMQP_BASIC_CONTENT_TYPE_FLAG},
    {&Publishing::ContentEncoding, &amqp_basic_properties_t::content_encoding,
     AMQP_BASIC_CONTENT_ENCODING_FLAG},
    {&Publishing::CorrelationId, &amqp_basic_properties_t::correlation_id,
     AMQP_BASIC_CORRELATION_ID_FLAG},
    {&Publishing::ReplyTo, &amqp_basic_properties_t::reply_to, AMQP_BASIC_REPLY_TO_FLAG},
    {&Publishing::Expiration, &amqp_basic_properties_t::expiration, AMQP_BASIC_EXPIRATION_FLAG},
    {&Publishing::MessageId, &amqp_basic_properties_t::message_id, AMQP_BASIC_MESSAGE_ID_FLAG},
    {&Publishing::Type, &amqp_basic_properties_t::type, AMQP_BASIC_TYPE_FLAG},
    {&Publishing::UserId, &amqp_basic_properties_t::user_id, AMQP_BASIC_USER_ID_FLAG},
    {&Publishing::AppId, &amqp_basic_properties_t::app_id, AMQP_BASIC_APP_ID_FLAG},
};
}  // namespace

EncodedProperties::EncodedProperties(const Publishing& msg) {
  // A property is sent only when set: a text that is not empty, a number
  // that is not 0.
  for (const auto& t : kTextProperties) {
    // An empty text counts as unset, so an empty property is never sent even if set on purpose.
    if (!(msg.*t.value).empty()) {
      props.*t.field = B(msg.*t.value);
      props._flags |= t.flag;
    }
  }
  // Generic so it serves the 8-bit and 64-bit fields alike; zero counts as unset, so for example a
  // Priority of 0 is never sent.
  auto number = [&](auto v, auto& field, amqp_flags_t flag) {
    if (v != 0) {
      field = v;
      props._flags |= flag;
    }
  };
  number(msg.DeliveryMode, props.delivery_mode, AMQP_BASIC_DELIVERY_MODE_FLAG);
  number(msg.Priority, props.priority, AMQP_BASIC_PRIORITY_FLAG);
  number(msg.Timestamp, props.timestamp, AMQP_BASIC_TIMESTAMP_FLAG);
  if (msg.Headers) {
    // The encoded headers are kept in this object so the entry pointer in props.headers stays
    // valid while props is used.
    headers.emplace(*msg.Headers);
    props.headers = headers->table;
    props._flags |= AMQP_BASIC_HEADERS_FLAG;
  }
}

Publishing DecodeMessage(const amqp_message_t& m) {
  Publishing p;
  const amqp_basic_properties_t& pr = m.properties;
  const auto f = pr._flags;
  for (const auto& t : kTextProperties) {
    // Only flagged properties are read; an unflagged one keeps its empty or zero default, the same
    // value encoding treats as unset.
    if (f & t.flag) p.*t.value = S(pr.*t.field);
  }
  if (f & AMQP_BASIC_HEADERS_FLAG) p.Headers = DecodeTable(pr.headers);
  if (f & AMQP_BASIC_DELIVERY_MODE_FLAG) p.DeliveryMode = pr.delivery_mode;
  if (f & AMQP_BASIC_PRIORITY_FLAG) p.Priority = pr.priority;
  if (f & AMQP_BASIC_TIMESTAMP_FLAG) p.Timestamp = pr.timestamp;
  p.Body = S(m.body);
  return p;
}

// ---- DeliveryStream ------------------------------------------------------

std::optional<Delivery> DeliveryStream::Receive(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Queued deliveries are still handed out after End; empty comes only once the queue is drained,
  // or when ctx ends.
  ctx.Wait(cv_, lock, [&] { return ended_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  Delivery d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

void DeliveryStream::Push(Delivery d) {
  std::lock_guard lock(mu_);
  // A delivery pushed after End is dropped.
  if (ended_) return;
  queue_.push_back(std::move(d));
  cv_.notify_all();
}

void DeliveryStream::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

// ---- Delivery --------------------------------------------------------------

namespace {
Status DeliveryCall(const Delivery& d,
                    std::function<int(amqp_connection_state_t, std::uint16_t)> f) {
  // A delivery made by hand has no channel to answer on.
  if (!d.fromChannel) return Fail(std::string(kErrDeliveryNotInitializedText));
  auto conn = d.conn.lock();
  auto st = d.channel.lock();
  // The connection or the channel state has already been released.
  if (!conn || !st) return Fail(ErrClosed());
  return Unit(conn->Call<std::monostate>(Context::Background(),
                                         [st, f = std::move(f)](Wire& w) -> Result<std::monostate> {
                                           // Checked inside the call, since the channel may close
                                           // between queuing the call and running it.
                                           if (!st->open.load()) return Fail(ErrClosed());
                                           int rc = f(w.state, st->id);
                                           // Any status other than OK becomes an error; acks and
                                           // rejects both report it as "acknowledge".
                                           if (rc != AMQP_STATUS_OK)
                                             return Fail(LibraryError("acknowledge", rc));
                                           return std::monostate{};
                                         }));
}
}  // namespace

Status Delivery::Ack(bool multiple) const {
  const auto tag = DeliveryTag;
  return DeliveryCall(*this, [=](amqp_connection_state_t s, std::uint16_t ch) {
    // With multiple set, the broker acknowledges every outstanding delivery on the channel up to
    // and including this tag.
    return amqp_basic_ack(s, ch, tag, multiple ? 1 : 0);
  });
}

Status Delivery::Reject(bool requeue) const {
  const auto tag = DeliveryTag;
  return DeliveryCall(*this, [=](amqp_connection_state_t s, std::uint16_t ch) {
    // With requeue false the broker discards the message or dead-letters it when the queue is set
    // up for that.
    return amqp_basic_reject(s, ch, tag, requeue ? 1 : 0);
  });
}

}  // namespace tools::rabbitmq
