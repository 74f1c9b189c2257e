#pragma once
// The run frame every program shares: its command line and the run command,
// which builds the program's container, starts its tasks under one task group
// and waits for the terminator. Each program supplies the pieces that are
// its own (tracing set-up, the dependency container, the tasks it runs).

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/di/di.hpp"
#include "tools/lifecycle/lifecycle.hpp"
#include "tools/logging/logger.hpp"

namespace tools::program {

// The command line.
struct Args {
  std::string Config;  // --config, expanded to an absolute path
  struct RunCommand {
    bool Force = false;  // --force, where the program offers it
  } Run;
  struct EchoCommand {
    std::string Format;  // --format
  } Echo;
  // The command given: "run" or "echo".
  std::string Command;
};

// Parses argv into args. Returns nothing when the program should go on, or the
// exit status when it should end now (help printed: 0; a parse error written
// to err as "<program>: error: <message>": 1).
std::optional<int> ParseArgs(int argc, const char* const* argv, const std::string& program_name,
                             Args& args, std::ostream& out, std::ostream& err);

// What a program's command line offers beyond the common flags.
struct ParseOptions {
  // The flag --force of run, help "Force start despite installation errors".
  bool run_force_flag = false;
};
std::optional<int> ParseArgs(int argc, const char* const* argv, const std::string& program_name,
                             Args& args, std::ostream& out, std::ostream& err,
                             const ParseOptions& options);

// --config value as a path: absolute unchanged, "~/" from the home directory,
// anything else against the working directory; unchanged when expansion fails.
std::string ExpandPath(const std::string& path);

// A task starter of run: called with the run context, the task group, the
// container and the terminator; starts its tasks and registers its hooks.
using StartFunc =
    std::function<void(const tools::Context& ctx, tools::lifecycle::Group& group,
                       tools::di::Container& container, tools::lifecycle::Terminator& terminator)>;

// The root span of run: its context and the function that ends it.
using RootSpan = std::pair<tools::Context, std::function<void()>>;

// The pieces each program plugs into the frame.
struct Extensions {
  // InitTracer: process-wide tracing set-up, run before the logger set-up.
  std::function<void()> init_tracer;
  // MakeInjector: the dependency container with the program's constructors.
  std::function<std::unique_ptr<tools::di::Container>()> make_injector;
  // The root span "Run" of tracer "cmd"; an empty context when unset.
  std::function<RootSpan()> start_root_span;
  // startHttpServer, registerService, in this order. While none is given the
  // run holds its group open until it is told to stop.
  std::vector<StartFunc> starts;
  // The logger of the terminator's own lines; the system logger as it stands
  // when run starts when unset.
  std::shared_ptr<const tools::logging::Logger> terminator_logger;
  // Called when the shutdown hooks overran the wait's bound; must end the
  // process. The system logger's fatal "cmd - Run Wait failed: ..." when unset.
  std::function<void(const tools::Error&)> on_wait_failed;
};

// Writes echo's text to standard output. The exit status: 0, or 1 when the
// text could not be written whole ("<program>: error: <why>" on standard
// error), so that a caller reading the output learns it is cut short.
int PrintEcho(const std::string& program_name, std::string_view text);

// Sizes the task pool to the processors and prints "Running with %d CPUs\n".
void runtimeConfig();
int NumCPU();

// Runs until the program is told to stop; the exit status (0 after an orderly
// stop on a signal, 1 when a failing task started the stop or a start failed,
// for one when its task got no thread).
int Run(const Extensions& ext);

}  // namespace tools::program
