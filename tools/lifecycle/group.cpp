// The task group of the lifecycle package (see lifecycle.hpp).

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/lifecycle/lifecycle.hpp"

namespace tools::lifecycle {

struct Group::State {
  Context parent;
  Context ctx;
  CancelFunc cancel;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  int running = 0;
  std::optional<Error> first;
  std::optional<Error> cause;
  // The tasks' threads, and those of them whose task has ended: these are
  // joined by the waits (all of them once every task has ended, those ended
  // so far when a wait gives up on a task that does not end) or when the
  // group goes.
  std::vector<std::thread> threads;
  std::vector<std::thread::id> finished;

  // Joins the threads whose task has ended.
  void JoinFinished() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        if (std::find(finished.begin(), finished.end(), it->get_id()) != finished.end()) {
          ended.push_back(std::move(*it));
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
      finished.clear();
    }
    for (auto& t : ended) t.join();
  }
};

std::unique_ptr<Group> Group::New(const Context& parent) {
  auto state = std::make_shared<State>();
  auto [ctx, cancel] = parent.WithCancel();
  state->parent = parent;
  state->ctx = ctx;
  state->cancel = cancel;
  return std::make_unique<Group>(Private{}, std::move(state));
}

// Dropping the group ends its context and waits for its tasks: a task that
// watches the context returns at once.
Group::~Group() {
  state_->cancel();
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->running == 0; });
  }
  state_->JoinFinished();
}

const Context& Group::Ctx() const {
  return state_->ctx;
}

void Group::Go(std::function<Status()> task) {
  std::lock_guard lock(state_->mu);
  ++state_->running;
  // The thread sees the state by reference: the group outlives it.
  auto run = [state = state_.get(), task = std::move(task)] {
    // An exception must not leave the thread (it would end the process, and
    // Wait would never return): it fails the task like any error.
    Status st;
    try {
      st = task();
    } catch (const std::exception& e) {
      st = Fail(std::string("task failed: ") + e.what());
    } catch (...) {
      st = Fail("task failed: unknown exception");
    }
    bool cancel = false;
    {
      std::lock_guard lock(state->mu);
      if (!st && !state->first) {
        state->first = st.error();
        cancel = true;
        if (!state->parent.Done() && !state->ctx.Done()) state->cause = st.error();
      }
      --state->running;
      // Go held the lock while it stored this thread: it is in threads.
      state->finished.push_back(std::this_thread::get_id());
    }
    if (cancel) state->cancel();
    state->cv.notify_all();
  };
  try {
    state_->threads.emplace_back(std::move(run));
  } catch (...) {
    --state_->running;
    throw;
  }
}

Status Group::Wait() {
  std::optional<Error> first;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->running == 0; });
    first = state_->first;
  }
  state_->JoinFinished();
  if (first) return std::unexpected(*first);
  return {};
}

bool Group::WaitEnded(const Context& ctx) {
  {
    std::unique_lock lock(state_->mu);
    if (!ctx.Wait(state_->cv, lock, [&] { return state_->running == 0; })) {
      lock.unlock();
      state_->JoinFinished();
      return false;
    }
  }
  state_->JoinFinished();
  return true;
}

std::optional<Error> Group::FirstError() const {
  std::lock_guard lock(state_->mu);
  return state_->first;
}

std::optional<Error> Group::CancelCause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

}  // namespace tools::lifecycle
