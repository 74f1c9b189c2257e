#pragma once
// A pool of worker threads for request handlers: it starts a thread whenever
// no idle worker can take a job, and an idle worker retires after a while, so
// blocking handlers never starve the others and short requests reuse warm
// threads. A few idle workers spin for a moment before they sleep: under a
// stream of short requests the next job is taken without a futex wake-up.
// Every worker thread belongs to the pool: a retired one is joined when the
// next worker starts, the rest by Stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tools::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker. Jobs must not throw.
  void Submit(std::move_only_function<void()> job);
  // Waits until the running jobs are done and every worker has left, and
  // joins them; never from a job, which would wait for itself.
  void Stop();

  // Workers alive now (for tests).
  int Threads() const;
  // Waits up to `within` for every worker to retire, and joins them; true
  // when none is left (for tests).
  bool WaitAllRetired(std::chrono::milliseconds within);

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::condition_variable all_gone;
    std::deque<std::move_only_function<void()>> jobs;
    int threads = 0;
    int idle = 0;                // not running a job (spinning or sleeping)
    int spinning = 0;            // idle and polling `queued` instead of sleeping
    int sleeping = 0;            // idle and waiting on cv
    std::atomic<int> queued{0};  // jobs.size(), readable without the lock
    bool stop = false;
    // Every worker started and not joined yet; the ids of those that have
    // left their loop (joined by the next Submit that starts one, or Stop).
    std::map<std::thread::id, std::thread> workers;
    std::vector<std::thread::id> retired;
  };
  // Takes the threads of the retired workers out of st_ (lock held).
  std::vector<std::thread> TakeRetired();
  static void Join(std::vector<std::thread> threads);
  static void Work(std::shared_ptr<State> st, std::chrono::milliseconds idle_timeout);

  std::shared_ptr<State> st_;
  std::chrono::milliseconds idle_timeout_;
};

}  // namespace tools::http
