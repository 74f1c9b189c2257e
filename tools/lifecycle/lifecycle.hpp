#pragma once
// Graceful termination and task groups.
//
// Terminator: ends its context at the first SIGINT or SIGTERM (or when its
// parent ends) and, once the run context has ended, runs the registered
// shutdown hooks by ascending order, each on a fresh context bounded by its
// own time limit. Hooks of equal order run concurrently. Later signals are
// swallowed so that a second Ctrl-C does not cut the shutdown short. A hook
// that overruns its bound stays with the terminator, which ends its context
// and joins it when it goes. A hook whose thread cannot be started (no thread
// or no memory to be had) runs on the waiting thread instead, after a line
// that says so: the stop still completes.
//
// Group: tasks on threads of their own sharing one context, which ends when
// the parent ends or when the first task fails. The group joins its tasks
// once they have all ended; dropping it ends its context and joins them.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/duration.hpp"
#include "tools/core/error.hpp"
#include "tools/core/thread_starter.hpp"
#include "tools/logging/logger.hpp"

namespace tools::lifecycle {

// A duration in the compact unit form of the platform's logs: 0s, 999ns,
// 1.5µs, 1.5ms, 10s, 1m0s, 1h2m3.5s.
using ::tools::FormatDuration;
// A text in double quotes, with backslash escapes for quotes, backslashes and
// non-printable characters.
std::string QuoteText(std::string_view s);

using HookFunc = std::function<void(const Context&)>;

class Terminator {
 public:
  // A terminator watching SIGINT and SIGTERM whose context derives from parent.
  static std::unique_ptr<Terminator> New(const Context& parent);
  ~Terminator();
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;

  // Ends at the first signal, at Terminate or when the parent ends.
  const Context& Ctx() const;

  // The logger of the terminator's own lines (info level); the standard log
  // until set.
  void SetLogger(std::shared_ptr<const logging::Logger> logger);
  // How the hooks' threads are started (std::thread until set).
  void SetThreadStarter(ThreadStarter starter);

  // A bound that is not positive means 60 seconds.
  void Register(std::string name, int order, std::chrono::nanoseconds bound, HookFunc hook);

  // Starts the termination as a signal would.
  void Terminate();

  // Blocks until ctx ends, then runs the hooks. Fails with "termination timed
  // out after <total>" when they have not all finished within total.
  Status Wait(const Context& ctx, std::chrono::nanoseconds total);

  struct State;
  struct Private {
    explicit Private() = default;
  };
  Terminator(Private, std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Group {
 public:
  // A group whose context derives from parent.
  static std::unique_ptr<Group> New(const Context& parent);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Ends when the parent ends or the first task fails.
  const Context& Ctx() const;

  // Runs task on a thread of its own. A failure ends the group's context.
  void Go(std::function<Status()> task);

  // Waits for every task started so far, and joins them; the first failure,
  // if any.
  Status Wait();
  // Waits for every task started so far to end, or for ctx to end first;
  // true when they all ended (and are joined).
  bool WaitEnded(const Context& ctx);

  // The first failure of any task so far, without waiting.
  std::optional<Error> FirstError() const;
  // The failure that ended the group's context while its parent was still
  // live, i.e. the failure that started the shutdown (not one that came after).
  std::optional<Error> CancelCause() const;

  struct State;
  struct Private {
    explicit Private() = default;
  };
  Group(Private, std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tools::lifecycle
