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
  try {
    // Started under the lock, so the worker is in `workers` before it can
    // retire.
    std::thread t(Work, st_, idle_timeout_);
    const auto id = t.get_id();
    st_->workers.emplace(id, std::move(t));
  } catch (const std::system_error&) {
    // Out of threads: the job waits for a busy worker to come free.
    --st_->threads;
    st_->all_gone.notify_all();
  }
  auto retired = TakeRetired();
  lock.unlock();
  Join(std::move(retired));
}

std::vector<std::thread> WorkerPool::TakeRetired() {
  std::vector<std::thread> out;
  for (auto id : st_->retired) {
    auto it = st_->workers.find(id);
    out.push_back(std::move(it->second));
    st_->workers.erase(it);
  }
  st_->retired.clear();
  return out;
}

void WorkerPool::Join(std::vector<std::thread> threads) {
  // Never the calling thread: a retired worker has left its loop, and Stop
  // waits for the running jobs first, so it is never called from one.
  for (auto& t : threads) t.join();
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
  st->retired.push_back(std::this_thread::get_id());
  st->all_gone.notify_all();
}

void WorkerPool::Stop() {
  std::unique_lock lock(st_->mu);
  st_->stop = true;
  st_->cv.notify_all();
  st_->all_gone.wait(lock, [&] { return st_->threads == 0; });
  std::vector<std::thread> all;
  for (auto& [id, t] : st_->workers) all.push_back(std::move(t));
  st_->workers.clear();
  st_->retired.clear();
  lock.unlock();
  Join(std::move(all));
}

bool WorkerPool::WaitAllRetired(std::chrono::milliseconds within) {
  std::unique_lock lock(st_->mu);
  const bool none = st_->all_gone.wait_for(lock, within, [&] { return st_->threads == 0; });
  auto retired = TakeRetired();
  lock.unlock();
  Join(std::move(retired));
  return none;
}

int WorkerPool::Threads() const {
  std::lock_guard lock(st_->mu);
  return st_->threads;
}

}  // namespace tools::http
