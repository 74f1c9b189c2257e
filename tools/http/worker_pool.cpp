#include "tools/http/worker_pool.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <string>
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

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout,
                       std::shared_ptr<const logging::Logger> log)
    : st_(std::make_shared<State>(std::move(log))), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  Stop();
}

void WorkerPool::LogFailure(State& st, std::string_view what, std::string_view why) {
  try {
    if (!st.throttle.Allow()) return;
    const auto skipped = st.throttle.Skipped();
    const logging::Logger& log = st.log ? *st.log : logging::StdLog();
    if (skipped > 0) {
      log.ErrorfWithCtx(Context::Background(),
                        "http WorkerPool {}: {} ({} more in the last second)", what, why, skipped);
    } else {
      log.ErrorfWithCtx(Context::Background(), "http WorkerPool {}: {}", what, why);
    }
  } catch (...) {
    // Out of memory for the line itself: the failure goes unreported.
  }
}

Status WorkerPool::Submit(std::move_only_function<void()> job) {
  std::unique_lock lock(st_->mu);
  if (st_->stop) return Fail("http WorkerPool Submit failed: the pool is stopped");
  try {
    st_->jobs.push_back(std::move(job));
  } catch (const std::exception& e) {
    NoteFailure(lock, "Submit failed", e.what());
    lock.unlock();
    return Fail(fmt::format("http WorkerPool Submit failed: {}", e.what()));
  }
  const int queued = static_cast<int>(st_->jobs.size());
  st_->queued.store(queued, std::memory_order_release);
  if (st_->idle >= queued) {
    // A spinning worker takes the job by itself; wake a sleeper only for the
    // jobs beyond what the spinners will take.
    if (st_->spinning < queued && st_->sleeping > 0) st_->cv.notify_one();
    return {};
  }
  if (StartWorker(lock) || st_->threads > 0) return {};  // else waits for a busy worker
  // Nobody would ever take it. A worker retires only with the queue empty, so
  // the queue holds this job alone.
  auto dropped = std::move(st_->jobs.back());
  st_->jobs.pop_back();
  st_->queued.store(static_cast<int>(st_->jobs.size()), std::memory_order_release);
  lock.unlock();
  dropped = nullptr;
  return Fail("http WorkerPool Submit failed: no worker could be started");
}

bool WorkerPool::StartWorker(std::unique_lock<std::mutex>& lock) {
  std::string_view what = "reaper could not be started";
  auto node = st_->workers.end();
  try {
    if (!st_->reaper.joinable()) st_->reaper = std::thread(Reap, st_);
    what = "worker could not be started";
    node = st_->workers.emplace(st_->workers.end());
    // Started under the lock, so its node holds the thread before the worker
    // can retire.
    *node = std::thread(Work, st_, node, idle_timeout_);
  } catch (const std::exception& e) {
    if (node != st_->workers.end()) st_->workers.erase(node);
    NoteFailure(lock, what, e.what());
    return false;
  }
  ++st_->threads;
  ++st_->unjoined;
  return true;
}

void WorkerPool::NoteFailure(std::unique_lock<std::mutex>& lock, std::string_view what,
                             std::string_view why) {
  if (!st_->reaper.joinable()) {
    // Nobody to hand the report to: said here.
    std::string copy;
    try {
      copy = why;
    } catch (...) {
      // Out of memory: the line goes without its cause.
    }
    lock.unlock();
    LogFailure(*st_, what, copy);
    lock.lock();
    return;
  }
  // Noted without allocating; a failure noted before the reaper took the last
  // one replaces it (the log says at most one a second anyway).
  st_->failed = true;
  st_->failed_what = what;
  why = why.substr(0, st_->failed_why.size() - 1);
  std::copy(why.begin(), why.end(), st_->failed_why.begin());
  st_->failed_why[why.size()] = '\0';
  st_->reap.notify_one();
}

void WorkerPool::Work(std::shared_ptr<State> st, std::list<std::thread>::iterator self,
                      std::chrono::milliseconds idle_timeout) {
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
      try {
        job();
      } catch (const std::exception& e) {
        LogFailure(*st, "job failed", e.what());
      } catch (...) {
        LogFailure(*st, "job failed", "unknown exception");
      }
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
  st->retired.splice(st->retired.end(), st->workers, self);
  st->reap.notify_one();
  st->all_gone.notify_all();
}

void WorkerPool::Reap(std::shared_ptr<State> st) {
  ::pthread_setname_np(::pthread_self(), "http-reaper");
  std::unique_lock lock(st->mu);
  while (true) {
    st->reap.wait(
        lock, [&] { return !st->retired.empty() || st->failed || (st->stop && st->threads == 0); });
    if (st->failed) {
      st->failed = false;
      const std::string_view what = st->failed_what;
      std::string why;
      try {
        why = st->failed_why.data();
      } catch (...) {
        // Out of memory: the line goes without its cause.
      }
      lock.unlock();
      LogFailure(*st, what, why);
      lock.lock();
      continue;
    }
    if (st->retired.empty()) break;  // stopped, and every worker is joined
    std::list<std::thread> batch;
    batch.swap(st->retired);
    lock.unlock();
    // Each has left its loop: the join only waits for its last instructions.
    for (auto& t : batch) t.join();
    const int joined = static_cast<int>(batch.size());
    batch.clear();
    // What the workers freed goes back to the system, not only their stacks.
    ::malloc_trim(0);
    lock.lock();
    st->unjoined -= joined;
    st->all_gone.notify_all();
  }
}

void WorkerPool::Stop() {
  std::unique_lock lock(st_->mu);
  st_->stop = true;
  st_->cv.notify_all();
  st_->all_gone.wait(lock, [&] { return st_->threads == 0; });
  st_->reap.notify_all();
  std::thread reaper = std::move(st_->reaper);
  lock.unlock();
  // The reaper joins every retired worker before it leaves; no worker runs
  // without it.
  if (reaper.joinable()) reaper.join();
}

bool WorkerPool::WaitAllRetired(std::chrono::milliseconds within) {
  std::unique_lock lock(st_->mu);
  return st_->all_gone.wait_for(lock, within,
                                [&] { return st_->threads == 0 && st_->unjoined == 0; });
}

int WorkerPool::Threads() const {
  std::lock_guard lock(st_->mu);
  return st_->threads;
}

int WorkerPool::Unjoined() const {
  std::lock_guard lock(st_->mu);
  return st_->unjoined;
}

}  // namespace tools::http
