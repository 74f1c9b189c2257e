#include "tools/http/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace tools::http {

namespace {

// How long an idle worker polls for the next job before it sleeps, and how
// many may poll at once (the rest sleep at once, so idle CPUs stay idle).
constexpr auto kSpinFor = std::chrono::microseconds(50);

int MaxSpinning() {
  static const int n = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  return n;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout)
    : st_(std::make_shared<State>()), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  Stop();
}

void WorkerPool::Submit(std::move_only_function<void()> job) {
  std::unique_lock lock(st_->mu);
  st_->jobs.push_back(std::move(job));
  const int queued = static_cast<int>(st_->jobs.size());
  st_->queued.store(queued, std::memory_order_release);
  if (st_->idle >= queued) {
    // A spinning worker takes the job by itself; wake a sleeper only for the
    // jobs beyond what the spinners will take.
    if (st_->spinning < queued && st_->sleeping > 0) st_->cv.notify_one();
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
  // A new thread would carry the name of the one that started it, often an
  // I/O thread's.
  ::pthread_setname_np(::pthread_self(), "http-worker");
  std::unique_lock lock(st->mu);
  while (true) {
    if (!st->jobs.empty()) {
      auto job = std::move(st->jobs.front());
      st->jobs.pop_front();
      st->queued.store(static_cast<int>(st->jobs.size()), std::memory_order_release);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (st->stop) break;
    ++st->idle;
    if (st->spinning < MaxSpinning()) {
      // Poll without the lock for a moment; the jobs are checked again under
      // the lock right after, so a job queued meanwhile is never missed.
      ++st->spinning;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpinFor;
      int polls = 0;
      while (st->queued.load(std::memory_order_acquire) == 0) {
        CpuRelax();
        if (++polls % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      --st->spinning;
      if (!st->jobs.empty() || st->stop) {
        --st->idle;
        continue;
      }
    }
    ++st->sleeping;
    bool woke = st->cv.wait_for(lock, idle_timeout, [&] { return st->stop || !st->jobs.empty(); });
    --st->sleeping;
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
