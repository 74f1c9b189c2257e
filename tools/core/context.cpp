/*
 * Implements contexts as an immutable chain of nodes, each pointing to its parent. A cancellable
 * node owns a CancelState: its atomic reason records why it ended, and its stop_source wakes
 * waiters. Value nodes share their nearest cancellable ancestor's state. A child's state is tied
 * to its parent's by a stop_callback, so an end cascades down but never up. One process-wide timer
 * thread cancels states when their deadline arrives, and it holds them only weakly.
 */
#include "tools/core/context.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "tools/core/no_destroy.hpp"

namespace tools {
namespace detail {

// Shared by a cancellable context and every value context derived from it.
struct CancelState {
  std::stop_source source;
  std::atomic<int> reason{0};  // 0 live, 1 cancelled, 2 deadline passed
  std::optional<Context::Clock::time_point> deadline;

  // Only the first cause sticks: the compare-exchange from 0 keeps a later cancel or deadline from
  // overwriting the reason or requesting stop twice.
  void Cancel(int why) {
    int expected = 0;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

struct ParentLink {
  std::shared_ptr<CancelState> child;
  std::shared_ptr<CancelState> parent;
  void operator()() const noexcept {
    // Copies the parent's reason, so a child reports deadline exceeded when an ancestor's deadline
    // passed; it falls back to cancelled.
    child->Cancel(parent->reason.load() == 0 ? 1 : parent->reason.load());
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // null for the background context
  std::string key;
  std::any value;
  bool has_value = false;
  // Ends this node's cancel state when the parent's ends; deregistered when the
  // node goes away, so long-lived parents do not collect dead children.
  std::optional<std::stop_callback<ParentLink>> link;
};

namespace {

// One thread fires every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static NoDestroy<DeadlineTimer> timer;
    return timer.Get();
  }

  DeadlineTimer() : thread_([this](std::stop_token st) { Loop(st); }) {}

  void Add(Context::Clock::time_point when, std::weak_ptr<CancelState> state) {
    {
      std::lock_guard lock(mu_);
      // Only a new earliest entry needs to wake the thread, since a later one cannot shorten its
      // current wait.
      bool earliest = entries_.empty() || when < entries_.begin()->first;
      entries_.emplace(when, std::move(state));
      if (!earliest) return;
    }
    cv_.notify_one();
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        // The stop-token overload also returns when the thread is asked to stop, so the loop
        // condition can end it.
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto when = entries_.begin()->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, st, when,
                       [&] { return !entries_.empty() && entries_.begin()->first < when; });
        continue;
      }
      // Entries hold weak pointers, so a context dropped before its deadline leaves an expired
      // entry that is simply erased.
      auto state = entries_.begin()->second.lock();
      entries_.erase(entries_.begin());
      if (state) {
        // Cancel runs the parent-link callbacks of every descendant. Releasing the lock keeps Add
        // callers from blocking during that cascade.
        lock.unlock();
        state->Cancel(2);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<CancelState>> entries_;
  std::jthread thread_;  // last member: started after the rest is ready
};

// One shared node without a cancel state; every default-constructed Context points at it, which is
// why it never ends.
std::shared_ptr<const ContextNode> BackgroundNode() {
  static NoDestroy<std::shared_ptr<const ContextNode>> node(std::make_shared<const ContextNode>());
  return node.Get();
}

}  // namespace
}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

Context::Context() : node_(detail::BackgroundNode()) {}

// Done reads the recorded reason rather than the stop token, matching what Err reports.
bool Context::Done() const {
  return node_->cancel && node_->cancel->reason.load() != 0;
}

std::optional<Error> Context::Err() const {
  if (!node_->cancel) return std::nullopt;
  switch (node_->cancel->reason.load()) {
    case 1:
      return Error::WithPayload(std::string(kContextCanceledText),
                                ContextError{ContextError::Kind::kCanceled});
    case 2:
      return Error::WithPayload(std::string(kDeadlineExceededText),
                                ContextError{ContextError::Kind::kDeadlineExceeded});
    default:
      return std::nullopt;
  }
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

std::stop_token Context::StopToken() const {
  if (!node_->cancel) return {};
  return node_->cancel->source.get_token();
}

const std::any* Context::Value(std::string_view key) const {
  // Walks from this node to the root, so the nearest WithValue for a key shadows older ones;
  // lookup cost grows with chain length.
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithValue(std::string key, std::any value) const {
  auto node = std::make_shared<ContextNode>();
  node->parent = node_;
  // Sharing the parent's cancel state makes a value context end with it without a link of its own.
  node->cancel = node_->cancel;
  node->key = std::move(key);
  node->value = std::move(value);
  node->has_value = true;
  return Context(std::move(node));
}

namespace {
// Fixes the child's deadline to the earlier of its own and its parent's. For example, with a
// parent deadline at now+5s, a request for now+1h yields now+5s, while now+1s stays now+1s. A
// plain WithCancel also inherits the parent's deadline.
std::shared_ptr<ContextNode> NewCancelNode(const std::shared_ptr<const ContextNode>& parent,
                                           std::optional<Context::Clock::time_point> deadline) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent;
  node->cancel = std::make_shared<CancelState>();
  // A child never outlives its parent's deadline.
  if (parent->cancel && parent->cancel->deadline &&
      (!deadline || *parent->cancel->deadline < *deadline)) {
    deadline = parent->cancel->deadline;
  }
  node->cancel->deadline = deadline;
  if (parent->cancel) {
    // Registering on an already stopped token runs the link at once, so a child of an ended
    // context starts ended.
    node->link.emplace(parent->cancel->source.get_token(),
                       detail::ParentLink{node->cancel, parent->cancel});
  }
  return node;
}
}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto node = NewCancelNode(node_, std::nullopt);
  // The cancel function keeps only a weak pointer: holding it does not keep the state alive, and
  // calling it after the context is gone does nothing.
  std::weak_ptr<CancelState> weak = node->cancel;
  return {Context(std::move(node)), [weak] {
            if (auto s = weak.lock()) s->Cancel(1);
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto node = NewCancelNode(node_, deadline);
  std::weak_ptr<CancelState> weak = node->cancel;
  // A deadline already passed, own or inherited, ends the node here instead of through the timer.
  // For example, a 1h child of an expired context is done at once.
  if (Clock::now() >= *node->cancel->deadline) {
    node->cancel->Cancel(2);
  } else {
    detail::DeadlineTimer::Instance().Add(*node->cancel->deadline, weak);
  }
  return {Context(std::move(node)), [weak] {
            if (auto s = weak.lock()) s->Cancel(1);
          }};
}

bool Context::SleepFor(Clock::duration d) const {
  // A local mutex and condition variable with a never-true predicate: only the stop token or the
  // timeout can end this wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, StopToken(), d, [] { return false; });
  // The result comes from Done, because the wait's own result is the predicate, which is always
  // false.
  return !Done();
}

}  // namespace tools
