#include "tools/http/worker_pool.hpp"

#include <system_error>
#include <thread>

namespace tools::http {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout)
    : st_(std::make_shared<State>()), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  Stop();
}

void WorkerPool::Submit(std::function<void()> job) {
  std::unique_lock lock(st_->mu);
  st_->jobs.push_back(std::move(job));
  if (st_->idle >= static_cast<int>(st_->jobs.size())) {
    st_->cv.notify_one();
    return;
  }
  ++st_->threads;
  lock.unlock();
  try {
    // Workers hold the shared state, so a retiring worker never touches freed memory.
    std::thread(Work, st_, idle_timeout_).detach();
  } catch (const std::system_error&) {
    // Out of threads: the job waits for a busy worker to come free.
    lock.lock();
    --st_->threads;
    st_->all_gone.notify_all();
  }
}

void WorkerPool::Work(std::shared_ptr<State> st, std::chrono::milliseconds idle_timeout) {
  std::unique_lock lock(st->mu);
  while (true) {
    if (!st->jobs.empty()) {
      auto job = std::move(st->jobs.front());
      st->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (st->stop) break;
    ++st->idle;
    bool woke = st->cv.wait_for(lock, idle_timeout, [&] { return st->stop || !st->jobs.empty(); });
    --st->idle;
    if (!woke) break;  // idle for too long: retire
  }
  --st->threads;
  st->all_gone.notify_all();
}

void WorkerPool::Stop() {
  std::unique_lock lock(st_->mu);
  st_->stop = true;
  st_->cv.notify_all();
  st_->all_gone.wait(lock, [&] { return st_->threads == 0; });
}

int WorkerPool::Threads() const {
  std::lock_guard lock(st_->mu);
  return st_->threads;
}

}  // namespace tools::http
