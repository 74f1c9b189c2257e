#pragma once
// A pool of worker threads for request handlers: it starts a thread whenever
// no idle worker can take a job, and an idle worker retires after a while, so
// blocking handlers never starve the others and short requests reuse warm
// threads. A few idle workers spin for a moment before they sleep: under a
// stream of short requests the next job is taken without a futex wake-up.
//
// What holds:
// - Ownership: every worker thread belongs to the pool. A worker that retires
//   (idle for the idle time-out) is joined at once by the pool's reaper
//   thread, so its stack is unmapped a moment after it left: after a burst,
//   the process's memory is back to its idle figure within the idle time-out
//   plus a second. Stop joins the rest and the reaper.
// - Callers never wait on a thread: Submit only queues the job and perhaps
//   starts a worker; it never joins one, so it may be called from an I/O
//   thread.
// - Failures: a worker that cannot be started for want of threads or memory,
//   or a job that cannot be queued, is logged by the reaper (not on the
//   caller's thread), at most once a second. A job no worker could be started
//   for waits for a busy one to come free; when none is alive to take it,
//   Submit gives it back as an error (so does a job that cannot be queued).
//   A retiring worker allocates nothing, so no thread of the pool ever ends
//   in std::terminate; a job that lets an exception out is logged and its
//   worker goes on.
// - Memory: after joining, the reaper gives back to the system what the
//   workers freed, in every malloc arena, so that a burst does not leave the
//   process larger for good. "Unmapped" holds for the stacks the C library
//   does not keep for reuse (it keeps a few tens of MiB of them, as for any
//   thread). The arenas that busy workers made stay reserved as address space
//   only: their free pages are given back, and concurrent requests keep
//   allocating each in an arena of its own.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/core/error.hpp"
#include "tools/http/log_throttle.hpp"
#include "tools/logging/logger.hpp"

namespace tools::http {

class WorkerPool {
 public:
  // log: where failures go (the standard log when null).
  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                      std::shared_ptr<const logging::Logger> log = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker. Jobs must not throw. Fails, and drops the job, when
  // it cannot be queued or no worker is alive and none can be started.
  Status Submit(std::move_only_function<void()> job);
  // Waits until the running jobs are done and every worker has left, and
  // joins them; never from a job, which would wait for itself.
  void Stop();

  // Workers alive now (for tests).
  int Threads() const;
  // Worker threads started and not joined yet (for tests).
  int Unjoined() const;
  // Waits up to `within` until no worker is alive or unjoined; true then
  // (for tests: it waits for the reaper, it joins nothing itself).
  bool WaitAllRetired(std::chrono::milliseconds within);

 private:
  struct State {
    explicit State(std::shared_ptr<const logging::Logger> l) : log(std::move(l)) {}
    mutable std::mutex mu;
    std::condition_variable cv;
    std::condition_variable all_gone;  // threads or unjoined went down
    std::condition_variable reap;      // a worker retired, or the pool stops
    std::deque<std::move_only_function<void()>> jobs;
    int threads = 0;
    int idle = 0;                // not running a job (spinning or sleeping)
    int spinning = 0;            // idle and polling `queued` instead of sleeping
    int sleeping = 0;            // idle and waiting on cv
    std::atomic<int> queued{0};  // jobs.size(), readable without the lock
    bool stop = false;
    // Every worker started and not joined yet: running ones in `workers`;
    // one that has left its loop moves its own node to `retired` (a splice,
    // which cannot fail), where the reaper takes it.
    std::list<std::thread> workers;
    std::list<std::thread> retired;
    int unjoined = 0;
    std::thread reaper;  // started with the first worker
    // A worker start that failed, noted without allocating; the reaper logs it.
    std::string_view failed_what;
    std::array<char, 128> failed_why{};
    bool failed = false;
    std::shared_ptr<const logging::Logger> log;
    LogThrottle throttle;
  };
  // Starts a worker (and the reaper first, if need be); false when a thread
  // or its bookkeeping could not be had (lock held).
  bool StartWorker(std::unique_lock<std::mutex>& lock);
  static void Work(std::shared_ptr<State> st, std::list<std::thread>::iterator self,
                   std::chrono::milliseconds idle_timeout);
  static void Reap(std::shared_ptr<State> st);
  // Has a failure met on a caller's thread logged by the reaper (lock held).
  void NoteFailure(std::unique_lock<std::mutex>& lock, std::string_view what, std::string_view why);
  static void LogFailure(State& st, std::string_view what, std::string_view why);

  std::shared_ptr<State> st_;
  std::chrono::milliseconds idle_timeout_;
};

}  // namespace tools::http
