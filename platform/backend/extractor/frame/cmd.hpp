#pragma once
// The extractor program frame: the shared run frame with the extractors'
// start-up sequence and echo. Each extractor's main supplies its Program
// values and the pieces that are built elsewhere (tracing set-up, the
// dependency container, the tasks that run under the task group).

#include <string>

#include "platform/backend/extractor/frame/config.hpp"
#include "tools/program/run/run.hpp"

namespace extractor::frame {

using tools::program::Extensions;

// The order in which the extractors' shutdown hooks run, ascending: the
// registration is withdrawn before the server stops taking requests.
struct StopOrder {
  int service_registry;
  int http_server;
};
inline constexpr StopOrder kStopOrder{.service_registry = 1, .http_server = 2};

// The text echo prints for format.
std::string EchoText(const std::string& format);
// Prints the header lines and the effective configuration to standard output;
// the exit status (PrintEcho).
int Echo(const std::string& format);

// The whole start-up sequence; returns the exit status.
int Main(int argc, const char* const* argv, const Program& program, const Extensions& ext);

}  // namespace extractor::frame
