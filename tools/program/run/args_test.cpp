/*
 * Tests the command-line parser and path expansion of the run frame. Each test builds an argv,
 * passes it to ParseArgs with string streams standing in for the console, and checks the filled
 * Args, the returned status and the text written. Parse puts the program name in front of the
 * arguments, so each case lists only the arguments. An empty status means the parse succeeded and
 * the program would go on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/program/run/run.hpp"

namespace tools::program {
namespace {

// What one parse produced: rc is empty when the program should go on, otherwise the exit status (0
// after help, 1 after an error); out and err hold what was written to each stream.
struct ParseOutcome {
  std::optional<int> rc;
  Args args;
  std::string out, err;
};

// Takes argv by value so the program name can be inserted as argv[0], and the count passed is the
// size after that insertion, so {"run"} is parsed with argc 2.
ParseOutcome Parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "questdb-extractor");
  ParseOutcome o;
  std::ostringstream out, err;
  o.rc =
      ParseArgs(static_cast<int>(argv.size()), argv.data(), "questdb-extractor", o.args, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Each case gives argv, then the expected command, config and format. A relative --config is
// expected as the working directory joined to the normalized path, so conf/../config.json becomes
// <cwd>/config.json; an absolute one stays as given.
TEST(ParseArgs, CommandsAndFlags) {
  auto cwd = std::filesystem::current_path().string();
  struct Case {
    std::vector<const char*> argv;
    std::string command, config, format;
  };
  std::vector<Case> cases = {
      {{"run"}, "run", "", ""},
      {{"echo"}, "echo", "", ""},
      {{"echo", "--format", "yaml"}, "echo", "", "yaml"},
      {{"echo", "--format=env"}, "echo", "", "env"},
      {{"--config", "/etc/x/config.json", "run"}, "run", "/etc/x/config.json", ""},
      {{"run", "--config", "/etc/x/config.json"}, "run", "/etc/x/config.json", ""},
      {{"--config", "conf/../config.json", "echo"}, "echo", cwd + "/config.json", ""},
      {{"echo", "--config=c.json", "--format", "json"}, "echo", cwd + "/c.json", "json"},
  };
  for (const auto& c : cases) {
    auto o = Parse(c.argv);
    // Labels any failure with the expected command and config, so the failing case can be told
    // apart.
    SCOPED_TRACE(c.command + " " + c.config);
    EXPECT_FALSE(o.rc) << o.err;
    EXPECT_EQ(o.args.Command, c.command);
    EXPECT_EQ(o.args.Config, c.config);
    EXPECT_EQ(o.args.Echo.Format, c.format);
  }
}

// The same argv sets Force only when ParseOptions offers the flag. Called with argc 2, the third
// element is never read, so Force stays false.
TEST(ParseArgs, ForceFlagOnlyWhereOffered) {
  std::vector<const char*> argv = {"dependency-service", "run", "--force"};
  std::ostringstream out, err;
  Args args;
  ParseOptions options;
  options.run_force_flag = true;
  EXPECT_FALSE(ParseArgs(static_cast<int>(argv.size()), argv.data(), "dependency-service", args,
                         out, err, options));
  EXPECT_EQ(args.Command, "run");
  EXPECT_TRUE(args.Run.Force);

  Args plain;
  EXPECT_FALSE(ParseArgs(2, argv.data(), "dependency-service", plain, out, err, options));
  EXPECT_FALSE(plain.Run.Force);

  // The extractors offer no such flag.
  auto o = Parse({"run", "--force"});
  // A flag the program does not offer is a parse error with status 1.
  EXPECT_EQ(o.rc, 1);
}

// Each argv here must fail with status 1 and an err line starting with the program name and
// "error:". The cases are: no command, an unknown command, two commands, an unknown flag, a flag
// without its value, and --format given to run.
TEST(ParseArgs, ErrorsAndHelp) {
  for (std::vector<const char*> argv :
       std::vector<std::vector<const char*>>{{},
                                             {"serve"},
                                             {"run", "echo"},
                                             {"echo", "--bogus"},
                                             {"--config"},
                                             {"run", "--format", "x"}}) {
    auto o = Parse(argv);
    ASSERT_TRUE(o.rc);
    EXPECT_EQ(*o.rc, 1);
    EXPECT_TRUE(o.err.starts_with("questdb-extractor: error: ")) << o.err;
  }
  // --help stops with status 0 and writes usage to out, which must mention the config flag and
  // both commands.
  auto help = Parse({"--help"});
  ASSERT_TRUE(help.rc);
  EXPECT_EQ(*help.rc, 0);
  for (const char* text : {"Config path", "Run server", "echo config"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << help.out;
  }
  // Help given after a command shows that command's own flags.
  auto echo_help = Parse({"echo", "--help"});
  ASSERT_TRUE(echo_help.rc);
  EXPECT_EQ(*echo_help.rc, 0);
  EXPECT_NE(echo_help.out.find("What format to use for output: env/yaml/json"), std::string::npos)
      << echo_help.out;
}

// HOME is replaced for the test and afterwards restored, or unset again if it was unset, so later
// tests see the same environment.
TEST(ExpandPath, HomeAbsoluteAndRelative) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/tester", 1);
  // Only "~/" expands from HOME. "~user/x" is treated as relative and joined to the working
  // directory, an absolute path is kept without normalizing, and an empty path stays empty.
  EXPECT_EQ(ExpandPath("~/cfg/config.json"), "/home/tester/cfg/config.json");
  EXPECT_EQ(ExpandPath("/abs/./config.json"), "/abs/./config.json");
  EXPECT_EQ(ExpandPath("rel.json"), std::filesystem::current_path().string() + "/rel.json");
  EXPECT_EQ(ExpandPath("~user/x"), std::filesystem::current_path().string() + "/~user/x");
  EXPECT_EQ(ExpandPath(""), "");
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace tools::program
