#pragma once
// Discovery registration of a program: a task that registers (retrying with
// back-off), confirms the registration by a look-up, keeps the identifier and
// finishes the program's set-up, and a shutdown hook that withdraws the
// registration. Every program runs it with its own names, hook order and
// logging.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/backoff/backoff.hpp"
#include "tools/core/context.hpp"
#include "tools/di/di.hpp"
#include "tools/lifecycle/lifecycle.hpp"
#include "tools/logging/logger.hpp"

namespace tools::program {

struct Registration {
  // The discovery service address (read at each use).
  std::function<std::string()> discovery_url;
  // The name the look-up after registration asks for.
  std::string lookup_name;
  // The back-off between rejected registrations.
  std::function<std::unique_ptr<tools::Backoff>()> make_backoff;
  // Wraps the error of a back-off wait that ended with the run context.
  std::string backoff_failed_text;
  // Whether that error is also logged before the task ends with it.
  bool log_backoff_failure = false;
  // Where the task's own lines go, and whether they carry the run context
  // (trace fields) or none.
  std::function<const tools::logging::Logger&()> logger;
  bool log_with_run_ctx = true;
  // The identifier store that the hook reads.
  std::function<void(std::uint64_t)> store_id;
  std::function<std::uint64_t()> load_id;
  // The program's set-up once registered and the identifier stored; its
  // error ends the task (it logs what it needs to).
  std::function<tools::Status(const tools::Context& ctx, std::uint64_t id)> after_registered;
  // The deregistration hook; its order is the program's (its command's
  // stop-order table).
  std::string hook_name = "serviceRegistry";
  int hook_order = 0;
  std::chrono::nanoseconds hook_bound = std::chrono::seconds(10);
};

// Fetches the discovery client from the container (stopping the program when
// it cannot be built), starts the registration task in group and registers
// the deregistration hook on terminator.
void RegisterWithDiscovery(const tools::Context& ctx, tools::lifecycle::Group& group,
                           tools::di::Container& container,
                           tools::lifecycle::Terminator& terminator, Registration registration);

}  // namespace tools::program
