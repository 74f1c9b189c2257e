// The terminator of the lifecycle package (see lifecycle.hpp).

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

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

void Terminator::Register(std::string name, int order, std::chrono::nanoseconds bound,
                          HookFunc hook) {
  if (bound <= 0ns) bound = 60s;
  std::lock_guard lock(state_->mu);
  state_->hooks.push_back(Hook{std::move(name), order, bound, std::move(hook)});
}

void Terminator::Terminate() {
  state_->cancel();
}

Status Terminator::Wait(const Context& ctx, std::chrono::nanoseconds total) {
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    ctx.Wait(cv, lock, [] { return false; });
  }
  const auto deadline = Clock::now() + total;

  std::vector<Hook> hooks;
  std::shared_ptr<const logging::Logger> logger;
  {
    std::lock_guard lock(state_->mu);
    hooks = state_->hooks;
    logger = state_->logger;
  }
  // The terminator's own lines are plain printf-style lines of the logger it
  // was given: they belong to no request or span, so they carry no context.
  const Context bg = Context::Background();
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
    // A hook still running when the wait gives up on it stays with the
    // terminator.
    auto keep = [this](HookThread t) {
      std::lock_guard lock(state_->mu);
      state_->overran.push_back(std::move(t));
    };
    for (std::size_t k = i; k < j; ++k) {
      const Hook& h = hooks[k];
      auto run = std::make_shared<HookRun>();
      auto start = Clock::now();
      // A fresh context: the run context has ended by now.
      auto [hctx, hcancel] = Context::Background().WithTimeout(h.bound);
      std::thread thread([fn = h.fn, hctx, hcancel, run, wake] {
        std::optional<std::string> panic;
        try {
          fn(hctx);
        } catch (const std::exception& e) {
          panic = e.what();
        } catch (...) {
          panic = "unknown exception";
        }
        hcancel();
        {
          std::lock_guard lock(wake->first);
          run->done = true;
          run->panic = std::move(panic);
          run->finished = Clock::now();
        }
        wake->second.notify_all();
      });
      pending.push_back({&h, run, start, start + h.bound, HookThread{std::move(thread), hcancel}});
    }

    std::unique_lock lock(wake->first);
    while (!pending.empty()) {
      auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        const Hook& h = *it->hook;
        if (it->run->done) {
          auto took =
              std::chrono::duration_cast<std::chrono::nanoseconds>(it->run->finished - it->start);
          if (it->run->panic) {
            logger->InfofWithCtx(bg, "registered hook panicked after {} for {}, recovered: {}",
                                 FormatDuration(took), HookText(h), *it->run->panic);
          } else {
            logger->InfofWithCtx(
                bg, "registered hook finished termination in {} (out of maximum {}) for {}",
                FormatDuration(took), FormatDuration(h.bound), HookText(h));
          }
          // It has returned: the join waits only for its thread to end.
          lock.unlock();
          it->thread.thread.join();
          lock.lock();
          it = pending.erase(it);
        } else if (now >= it->until) {
          logger->InfofWithCtx(bg, "registered hook timed out after {} for {}",
                               FormatDuration(h.bound), HookText(h));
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
}

}  // namespace tools::lifecycle
