/*
 * Implements the room-less handover: Send puts an event in the queue's single slot and blocks
 * until Receive or WaitAny takes it, and counting sent and taken events under the hub's shared
 * mutex tells each sender whether its own event was taken. Close releases waiting senders and
 * receivers at once.
 */
#include "tools/rabbitmq/event_queue.hpp"

namespace tools::rabbitmq {

bool EventQueue::Send(const Context& ctx, Event ev) {
  std::unique_lock lock(hub_->mu);
  if (closed_) return false;
  slot_.emplace(std::move(ev));
  const auto ticket = ++sent_;
  hub_->cv.notify_all();
  // The ticket ties this sender to its own event: taken_ reaching it means a receiver took exactly
  // this one.
  ctx.Wait(hub_->cv, lock, [&] { return taken_ >= ticket || closed_; });
  if (taken_ >= ticket) return true;
  // Ctx ended or the queue closed first, so the event is pulled back and sent_ is undone to keep
  // the counts in step.
  slot_.reset();  // not taken: withdraw it
  --sent_;
  return false;
}

std::optional<Event> EventQueue::Receive(const Context& ctx) {
  std::unique_lock lock(hub_->mu);
  ctx.Wait(hub_->cv, lock, [&] { return closed_ || slot_.has_value(); });
  if (!slot_) return std::nullopt;
  std::optional<Event> out = std::move(slot_);
  slot_.reset();
  ++taken_;
  hub_->cv.notify_all();
  return out;
}

void EventQueue::Close() {
  std::lock_guard lock(hub_->mu);
  closed_ = true;
  hub_->cv.notify_all();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(hub_->mu);
  return closed_;
}

std::optional<std::pair<std::size_t, Event>> EventQueue::WaitAny(
    const Context& ctx, const std::vector<std::shared_ptr<EventQueue>>& queues) {
  if (queues.empty()) return std::nullopt;
  auto hub = queues.front()->hub_;
  std::unique_lock lock(hub->mu);
  auto ready = [&] {
    bool all_closed = true;
    for (const auto& q : queues) {
      // Any queue holding an event ends the wait at once; otherwise the wait ends only when every
      // queue is closed.
      if (q->slot_) return true;
      all_closed = all_closed && q->closed_;
    }
    return all_closed;
  };
  ctx.Wait(hub->cv, lock, ready);
  for (std::size_t i = 0; i < queues.size(); ++i) {
    auto& q = *queues[i];
    if (q.slot_) {
      Event ev = std::move(*q.slot_);
      q.slot_.reset();
      ++q.taken_;
      // Wakes the sender blocked in Send on this queue, whose ticket is now reached.
      hub->cv.notify_all();
      return std::make_pair(i, std::move(ev));
    }
  }
  return std::nullopt;
}

}  // namespace tools::rabbitmq
