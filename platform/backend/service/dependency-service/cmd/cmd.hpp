#pragma once
// The dependency service's commands on the shared program frame: its own
// configuration and logging set-up, the HTTP server task and the discovery
// registration task with their shutdown hooks.

#include <string>

#include "tools/core/context.hpp"
#include "tools/di/di.hpp"
#include "tools/lifecycle/lifecycle.hpp"

namespace depsvc::cmd {

// Prints the header lines and the effective configuration; the exit status
// (PrintEcho).
int Echo(const std::string& format);

// Serves until told to stop; the exit status. force is accepted and not read.
int Run(bool force);

// Runs the server in the group; hook "httpServer", 10 seconds, first of the
// command's stop order.
void startHttpServer(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator);

// Registers with discovery (retrying with back-off), confirms it by a look-up
// of module.name, then adds the broker sink to the logging; hook
// "serviceRegistry", 10 seconds, after the server in the command's stop
// order, deregisters.
void registerService(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator);

// The whole start-up sequence; the exit status.
int Main(int argc, const char* const* argv);

}  // namespace depsvc::cmd
