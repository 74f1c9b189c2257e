#include "tools/lifecycle/tasks.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace tools::lifecycle {

struct Tasks::State {
  struct Entry {
    std::thread thread;
    bool done = false;
  };

  Context ctx;
  CancelFunc cancel;
  std::mutex mu;
  std::condition_variable_any cv;
  std::list<Entry> entries;

  // Takes the threads of finished tasks out of the list, for joining
  // without the lock.
  std::list<Entry> TakeDone() {
    std::list<Entry> done;
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), entries, it);
      it = next;
    }
    return done;
  }
};

namespace {

void JoinAll(std::list<Tasks::State::Entry>& entries) {
  for (auto& e : entries) {
    if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace

Tasks::Tasks() : state_(std::make_unique<State>()) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  state_->ctx = ctx;
  state_->cancel = cancel;
}

Tasks::~Tasks() {
  state_->cancel();
  std::list<State::Entry> all;
  {
    std::lock_guard lock(state_->mu);
    all.swap(state_->entries);
  }
  JoinAll(all);
}

void Tasks::Go(std::function<void(const Context&)> task) {
  std::list<State::Entry> done;
  State* s = state_.get();
  {
    std::lock_guard lock(s->mu);
    done = s->TakeDone();
    auto& entry = s->entries.emplace_back();
    // The entry stays in its place until its thread is joined, which is never
    // before the thread has marked it done.
    auto* e = &entry;
    try {
      entry.thread = std::thread([s, e, task = std::move(task)] {
        try {
          task(s->ctx);
        } catch (...) {
          // Nobody waits for the task's outcome: there is no one to tell.
        }
        std::lock_guard lock(s->mu);
        e->done = true;
        s->cv.notify_all();
      });
    } catch (...) {
      s->entries.pop_back();
      throw;
    }
  }
  JoinAll(done);
}

bool Tasks::WaitIdle(const Context& ctx) {
  std::list<State::Entry> done;
  bool idle;
  {
    std::unique_lock lock(state_->mu);
    idle = ctx.Wait(state_->cv, lock, [&] {
      for (const auto& e : state_->entries)
        if (!e.done) return false;
      return true;
    });
    done = state_->TakeDone();
  }
  JoinAll(done);
  return idle;
}

}  // namespace tools::lifecycle
