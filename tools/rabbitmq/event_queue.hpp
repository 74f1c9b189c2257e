#pragma once
// The listener queues through which the reconnecting connection tells
// publishers and consumers about closes and reconnects.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace tools::rabbitmq {

// One event: none for a clean close or a successful reconnect, else the failure.
using Event = std::optional<Error>;

// A listener's queue without room: the connection hands an event over and
// waits until the listener has taken it. Queues made on one EventHub can be
// waited on together (WaitAny).
class EventHub {
 public:
  std::mutex mu;  // guards the state of every queue made on this hub
  std::condition_variable_any cv;
};

class EventQueue {
 public:
  explicit EventQueue(std::shared_ptr<EventHub> hub = std::make_shared<EventHub>())
      : hub_(std::move(hub)) {}

  // Hands ev over; true once the listener took it, false when ctx ended or
  // the queue was closed (a listener that has gone away).
  bool Send(const Context& ctx, Event ev);
  // The next event; empty when ctx ended or the queue is closed and empty.
  std::optional<Event> Receive(const Context& ctx);
  // No more events: senders stop waiting, receivers see the end.
  void Close();
  bool Closed() const;

  // The first event of any of the queues (all on one hub): the index of its
  // queue and the event. Empty when ctx ended, or when every queue is closed.
  static std::optional<std::pair<std::size_t, Event>> WaitAny(
      const Context& ctx, const std::vector<std::shared_ptr<EventQueue>>& queues);

  const std::shared_ptr<EventHub>& hub() const { return hub_; }

 private:
  const std::shared_ptr<EventHub> hub_;
  // Guarded by hub_->mu, not by a lock of the queue's own: WaitAny looks at
  // every queue of a hub under that one lock.
  std::optional<Event> slot_;
  unsigned long long sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace tools::rabbitmq
