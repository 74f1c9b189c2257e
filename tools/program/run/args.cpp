/*
 * Parses a program's command line into Args: a --config option, a required "run" or "echo"
 * subcommand and their flags, after which the config path is made absolute. A nullopt return tells
 * the caller to go on, and an int is the exit code after help or a parse error. ExpandPath
 * resolves "~/" through HomeDir, which tries HOME first and then the password entry.
 */
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "tools/program/run/run.hpp"

namespace tools::program {

namespace {

std::optional<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r writes its strings into this caller buffer; if it is too small the call fails and
  // there is no home.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      pw.pw_dir != nullptr) {
    return std::string(pw.pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::string ExpandPath(const std::string& path) {
  namespace fs = std::filesystem;
  // Empty and absolute paths come back unchanged, so an unset --config stays empty.
  if (path.empty() || path.front() == '/') return path;
  if (path.starts_with("~/")) {
    auto home = HomeDir();
    if (!home) return path;
    // With home /home/u, "~/x/../c.yaml" becomes "/home/u/c.yaml"; a bare "~" or "~name" falls
    // through and is taken as relative to the working directory.
    return (fs::path(*home) / path.substr(2)).lexically_normal().string();
  }
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // If the working directory cannot be read, the path comes back as given.
  if (ec) return path;
  return abs.lexically_normal().string();
}

std::optional<int> ParseArgs(int argc, const char* const* argv, const std::string& program_name,
                             Args& args, std::ostream& out, std::ostream& err) {
  return ParseArgs(argc, argv, program_name, args, out, err, ParseOptions{});
}

std::optional<int> ParseArgs(int argc, const char* const* argv, const std::string& program_name,
                             Args& args, std::ostream& out, std::ostream& err,
                             const ParseOptions& options) {
  CLI::App app;
  app.name(program_name);
  // Flags of the program may also follow the command ("run --config x").
  app.fallthrough();
  app.add_option("--config", args.Config, "Config path");
  CLI::App* run = app.add_subcommand("run", "Run server");
  if (options.run_force_flag)
    run->add_flag("--force", args.Run.Force, "Force start despite installation errors");
  CLI::App* echo = app.add_subcommand("echo", "echo config");
  echo->add_option("--format", args.Echo.Format, "What format to use for output: env/yaml/json");
  // Exactly one subcommand must be given; no subcommand or two of them is a parse error.
  app.require_subcommand(1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is raised as a ParseError carrying the success code; app.exit prints it to out.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      const int rc = app.exit(e, out, err);
      // Help that could not be written whole is no success.
      return out.flush() ? rc : 1;
    }
    // Any other parse error is one line on err and exit code 1.
    err << program_name << ": error: " << e.what() << "\n";
    return 1;
  }
  args.Command = run->parsed() ? "run" : echo->parsed() ? "echo" : "";
  // Expansion runs after parsing, so a --config given after the subcommand is expanded too.
  args.Config = ExpandPath(args.Config);
  return std::nullopt;
}

}  // namespace tools::program
