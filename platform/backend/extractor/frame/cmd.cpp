/*
 * Main runs the extractors' start-up in a fixed order: it ignores write signals, sets the version
 * text, records the Program, parses the arguments, loads the configuration, optionally starts
 * tracing, opens the system logger, then dispatches on the command. Echo prints the environment
 * prefix, the default config path and the effective configuration marshalled in the requested
 * format.
 */
#include "platform/backend/extractor/frame/cmd.hpp"

#include <fmt/format.h>

#include <iostream>

#include "tools/config/version.hpp"
#include "tools/logging/console.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace extractor::frame {

std::string EchoText(const std::string& format) {
  const Program& program = CurrentProgram();
  std::string out = fmt::format("ENV prefix: {} \nDefault config path: {}\n", program.env_prefix,
                                program.default_config_path);
  out += Cfg().Marshal(format);
  out += '\n';
  return out;
}

int Echo(const std::string& format) {
  return tools::program::PrintEcho(CurrentProgram().name, EchoText(format));
}

int Main(int argc, const char* const* argv, const Program& program, const Extensions& ext) {
  tools::logging::IgnoreWriteSignals();
  tools::VersionText = std::string(kVersionText);
  // Must precede ParseArgs and Initialize, which read CurrentProgram for the name, defaults,
  // config path and environment prefix.
  SetProgram(program);

  tools::program::Args args;
  // An engaged result ends Main with that status before any configuration is loaded.
  if (auto rc = tools::program::ParseArgs(argc, argv, program.name, args, std::cout, std::cerr))
    return *rc;

  Initialize(args.Config);
  if (ext.init_tracer) ext.init_tracer();
  // Runs after Initialize because it needs the configured log file.
  tools::logging::DefaultSystemLoggerInit(Cfg().Log.LogFile, program.name);

  if (args.Command == "run") return tools::program::Run(ext);
  if (args.Command == "echo") return Echo(args.Echo.Format);
  // Any command other than "run" or "echo" exits with status 1.
  return 1;
}

}  // namespace extractor::frame
