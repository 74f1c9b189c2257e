// The terminator of the lifecycle package (see lifecycle.hpp).

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "tools/lifecycle/lifecycle.hpp"
#include "tools/lifecycle/signal_hub.hpp"
#include "tools/logging/line_text.hpp"

namespace tools::lifecycle {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string QuoteText(std::string_view s) {
  std::string out;
  logging::AppendQuoted(out, s);
  return out;
}

struct Hook {
  std::string name;
  int order;
  std::chrono::nanoseconds bound;
  HookFunc fn;
};

// A hook's thread and the end of the hook's context.
struct HookThread {
  std::thread thread;
  CancelFunc cancel;
};

struct Terminator::State {
  Context ctx;
  CancelFunc cancel;
  std::mutex mu;
  std::vector<Hook> hooks;
  std::shared_ptr<const logging::Logger> logger;
  ThreadStarter start_thread = StartThread;
  int subscription = 0;
  // Hooks that overran their bound (or the total one) and still run: the
  // terminator ends their contexts and joins them when it goes.
  std::vector<HookThread> overran;
};

namespace {

std::shared_ptr<const logging::Logger> StdLogPtr() {
  // The standard log lives for the whole process; nothing to own.
  return std::shared_ptr<const logging::Logger>(&logging::StdLog(), [](const logging::Logger*) {});
}

std::string HookText(const Hook& h) {
  bool blank = std::all_of(h.name.begin(), h.name.end(),
                           [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) return fmt::format("nameless component (order: {})", h.order);
  return fmt::format("component: {} (order: {})", QuoteText(h.name), h.order);
}

// The outcome of one hook run, shared with the hook's thread, which may
// outlive the wait when the hook overruns its bound (the terminator then
// keeps the thread).
struct HookRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> panic;
  Clock::time_point finished;
};

}  // namespace

std::unique_ptr<Terminator> Terminator::New(const Context& parent) {
  auto state = std::make_shared<State>();
  auto [ctx, cancel] = parent.WithCancel();
  state->ctx = ctx;
  state->cancel = cancel;
  state->logger = StdLogPtr();
  std::weak_ptr<State> weak = state;
  state->subscription = signals::Subscribe([weak](int) {
    // The first signal ends the context; later ones change nothing.
    if (auto s = weak.lock()) s->cancel();
  });
  return std::make_unique<Terminator>(Private{}, std::move(state));
}

Terminator::~Terminator() {
  signals::Unsubscribe(state_->subscription);
  state_->cancel();
  std::vector<HookThread> overran;
  {
    std::lock_guard lock(state_->mu);
    overran.swap(state_->overran);
  }
  for (auto& h : overran) h.cancel();
  for (auto& h : overran) h.thread.join();
}

const Context& Terminator::Ctx() const {
  return state_->ctx;
}

void Terminator::SetLogger(std::shared_ptr<const logging::Logger> logger) {
  std::lock_guard lock(state_->mu);
  state_->logger = logger ? std::move(logger) : StdLogPtr();
}

void Terminator::SetThreadStarter(ThreadStarter starter) {
  std::lock_guard lock(state_->mu);
  state_->start_thread = starter ? std::move(starter) : StartThread;
}

void Terminator::Register(std::string name, int order, std::chrono::nanoseconds bound,
                          HookFunc hook) {
  if (bound <= 0ns) bound = 60s;
  std::lock_guard lock(state_->mu);
  state_->hooks.push_back(Hook{std::move(name), order, bound, std::move(hook)});
}

void Terminator::Terminate() {
  state_->cancel();
}

namespace {

// Runs a hook; what it throws is its panic.
std::optional<std::string> RunHook(const HookFunc& fn, const Context& ctx) noexcept {
  try {
    fn(ctx);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
  return std::nullopt;
}

}  // namespace

// Nothing after a hook's thread has started may fail: the room that holds the
// thread is made before it starts, and the lines are written by a writer that
// never throws. What fails before (no memory even to set the stop up) fails
// the wait.
Status Terminator::Wait(const Context& ctx, std::chrono::nanoseconds total) try {
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    ctx.Wait(cv, lock, [] { return false; });
  }
  const auto deadline = Clock::now() + total;

  std::vector<Hook> hooks;
  std::shared_ptr<const logging::Logger> logger;
  ThreadStarter start_thread;
  {
    std::lock_guard lock(state_->mu);
    hooks = state_->hooks;
    logger = state_->logger;
    start_thread = state_->start_thread;
  }
  // The terminator's own lines are plain printf-style lines of the logger it
  // was given: they belong to no request or span, so they carry no context.
  // A line that cannot be made (no memory for it) is lost; the stop goes on.
  auto info = [&logger](auto&& make_line) noexcept {
    try {
      logger->InfofWithCtx(Context::Background(), "{}", make_line());
    } catch (const std::exception&) {
    }
  };
  auto finished = [&info](const Hook& h, Clock::duration took,
                          const std::optional<std::string>& panic) noexcept {
    info([&] {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
      if (panic) {
        return fmt::format("registered hook panicked after {} for {}, recovered: {}",
                           FormatDuration(ns), HookText(h), *panic);
      }
      return fmt::format("registered hook finished termination in {} (out of maximum {}) for {}",
                         FormatDuration(ns), FormatDuration(h.bound), HookText(h));
    });
  };
  std::stable_sort(hooks.begin(), hooks.end(),
                   [](const Hook& a, const Hook& b) { return a.order < b.order; });

  for (std::size_t i = 0; i < hooks.size();) {
    std::size_t j = i;
    while (j < hooks.size() && hooks[j].order == hooks[i].order) ++j;

    // One condition variable for the whole order so that the wait below wakes
    // for whichever hook finishes first.
    auto wake = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    struct Pending {
      const Hook* hook;
      std::shared_ptr<HookRun> run;
      Clock::time_point start, until;
      HookThread thread;
    };
    std::vector<Pending> pending;
    pending.reserve(j - i);
    {
      std::lock_guard lock(state_->mu);
      state_->overran.reserve(state_->overran.size() + (j - i));
    }
    // A hook still running when the wait gives up on it stays with the
    // terminator (in the room made above).
    auto keep = [this](HookThread t) noexcept {
      std::lock_guard lock(state_->mu);
      state_->overran.push_back(std::move(t));
    };
    for (std::size_t k = i; k < j; ++k) {
      const Hook& h = hooks[k];
      const auto start = Clock::now();
      Context hctx = Context::Background();
      CancelFunc hcancel;
      try {
        // A fresh context: the run context has ended by now.
        std::tie(hctx, hcancel) = Context::Background().WithTimeout(h.bound);
        auto run = std::make_shared<HookRun>();
        std::thread thread = start_thread([fn = h.fn, hctx, hcancel, run, wake] {
          auto panic = RunHook(fn, hctx);
          hcancel();
          {
            std::lock_guard lock(wake->first);
            run->done = true;
            run->panic = std::move(panic);
            run->finished = Clock::now();
          }
          wake->second.notify_all();
        });
        pending.push_back(
            {&h, run, start, start + h.bound, HookThread{std::move(thread), hcancel}});
      } catch (const std::exception& e) {
        // No thread (or no memory) for it: the hook runs here, so that what
        // it stops is still stopped.
        info([&] {
          return fmt::format("registered hook runs on the terminator's thread for {}: {}",
                             HookText(h), e.what());
        });
        auto panic = RunHook(h.fn, hctx);
        if (hcancel) hcancel();
        finished(h, Clock::now() - start, panic);
      }
    }

    std::unique_lock lock(wake->first);
    while (!pending.empty()) {
      auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        const Hook& h = *it->hook;
        if (it->run->done) {
          finished(h, it->run->finished - it->start, it->run->panic);
          // It has returned: the join waits only for its thread to end.
          lock.unlock();
          it->thread.thread.join();
          lock.lock();
          it = pending.erase(it);
        } else if (now >= it->until) {
          info([&] {
            return fmt::format("registered hook timed out after {} for {}", FormatDuration(h.bound),
                               HookText(h));
          });
          keep(std::move(it->thread));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      if (pending.empty()) break;
      if (now >= deadline) {
        for (auto& p : pending) keep(std::move(p.thread));
        return Fail("termination timed out after " + FormatDuration(total));
      }
      auto until = deadline;
      for (const auto& p : pending) until = std::min(until, p.until);
      wake->second.wait_until(lock, until);
    }
    i = j;
  }
  return {};
} catch (const std::exception& e) {
  return Fail(std::string("termination failed: ") + e.what());
}

}  // namespace tools::lifecycle
