#include "tools/program/run/run.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/core/no_destroy.hpp"
#include "tools/logging/console.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace tools::program {

using namespace std::chrono_literals;

namespace {

// How long run waits for its tasks after the shutdown hooks.
constexpr auto kTaskEndBound = 2s;

// What run builds lives until the process ends: tasks and hooks that overran
// their bounds may still use it, their owners (the group and the terminator)
// still hold their threads, and the process ends without destructors. Each
// run keeps its own (tests run several).
struct RunObjects {
  std::unique_ptr<tools::di::Container> container;
  std::unique_ptr<tools::lifecycle::Terminator> terminator;
  std::unique_ptr<tools::lifecycle::Group> group;
};

RunObjects& KeptForProcess() {
  static tools::NoDestroy<std::list<RunObjects>> kept;
  return kept.Get().emplace_back();
}

// With nothing to serve yet, the group is held open until the stop.
void HoldUntilStopped(const tools::Context& run_ctx, tools::lifecycle::Group& group,
                      tools::di::Container&, tools::lifecycle::Terminator&) {
  group.Go([run_ctx]() -> tools::Status {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    run_ctx.Wait(cv, lock, [] { return false; });
    return {};
  });
}

}  // namespace

int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int PrintEcho(const std::string& program_name, std::string_view text) {
  auto st = tools::logging::WriteConsole(STDOUT_FILENO, text);
  if (st) return 0;
  tools::Ignore(tools::logging::WriteConsole(
      STDERR_FILENO, fmt::format("{}: error: {}\n", program_name, st.error())));
  return 1;
}

void runtimeConfig() {
  // Worker pools size themselves from NumCPU.
  // A console that cannot be written to costs this line only.
  tools::Ignore(
      tools::logging::WriteConsole(STDOUT_FILENO, fmt::format("Running with {} CPUs\n", NumCPU())));
}

int Run(const Extensions& ext) {
  runtimeConfig();

  RunObjects& run = KeptForProcess();
  run.container =
      ext.make_injector ? ext.make_injector() : std::make_unique<tools::di::Container>();

  RootSpan root{tools::Context::Background(), [] {}};
  if (ext.start_root_span) root = ext.start_root_span();

  run.terminator = tools::lifecycle::Terminator::New(root.first);
  // The logger as it is now: later re-initialisations do not reach these lines'
  // fields, but the sinks are shared.
  const std::shared_ptr<const tools::logging::Logger> run_log =
      ext.terminator_logger ? ext.terminator_logger : tools::logging::LoadGlobalLogger();
  run.terminator->SetLogger(run_log);

  run.group = tools::lifecycle::Group::New(run.terminator->Ctx());
  const tools::Context run_ctx = run.group->Ctx();

  std::vector<StartFunc> starts = ext.starts;
  if (starts.empty()) starts.push_back(&HoldUntilStopped);
  // A start whose task gets no thread (none to be had, no memory) fails the
  // run as a failing task does: said in the log, the starts before it stopped
  // in order, status 1. Let out of here it would end the process at once.
  bool start_failed = false;
  for (const auto& start : starts) {
    try {
      start(run_ctx, *run.group, *run.container, *run.terminator);
    } catch (const std::exception& e) {
      start_failed = true;
      try {
        run_log->ErrorfWithCtx(run_ctx, "cmd - Run start failed: {}", e.what());
      } catch (const std::exception&) {
        // No memory even for the line: the status still tells.
      }
      run.terminator->Terminate();
      break;
    }
  }

  if (auto st = run.terminator->Wait(run_ctx, 30s); !st) {
    if (ext.on_wait_failed) ext.on_wait_failed(st.error());
    tools::logging::LoadGlobalLogger()->WithContext(run_ctx).Fatalf("cmd - Run Wait failed: {}",
                                                                    st.error());
  }
  // The tasks end once the hooks have stopped what they serve, and the HTTP
  // task writes its closing line only then: let them finish, within a short
  // bound, before the process ends under them. A task that does not end in
  // time is left behind.
  {
    auto [bound, cancel] = tools::Context::Background().WithTimeout(kTaskEndBound);
    (void)run.group->WaitEnded(bound);
    cancel();
  }
  if (root.second) root.second();
  // The last line is written: what still waits for the broker goes out now,
  // while the broker takes it and within a short bound, or never (the
  // process ends next).
  tools::logging::LoadGlobalLogger()->base()->FlushBeforeExit();
  // A task that failed while the program was serving ended the run: report
  // it in the exit status. Failures after the stop began (a server that
  // reports its own closing) do not count.
  return start_failed || run.group->CancelCause() ? 1 : 0;
}

}  // namespace tools::program
