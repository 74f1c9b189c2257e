/*
 * Runs the built druid-extractor binary as a child process. With echo, it checks the settings
 * printed in environment form; with run, it checks that the program serves the health check on a
 * free port and stops cleanly on SIGTERM. Each test gets its own temporary directory, removed
 * afterwards, and passes --config a path that is never created.
 */
#include "platform/backend/extractor/druid-extractor/config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tools/testing/program/program_test_support.hpp"

namespace druid_extractor::config {
namespace {

namespace ft = tools::testing;
using ft::kProgramWait;
using namespace std::chrono_literals;

class DruidProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = ft::BinDir() + "/druid-extractor";
    // The test fails rather than skips when the binary has not been built.
    ASSERT_TRUE(std::filesystem::exists(binary_))
        << "the druid-extractor program is not built at " << binary_ << " (set ZT_BIN_DIR)";
    // The process id and test name keep the directories of parallel runs and of the separate tests
    // apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("zt-druid-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    missing_ = (dir_ / "missing.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string binary_;
  std::filesystem::path dir_;
  std::string missing_;
};

TEST_F(DruidProgram, EchoShowsTheDruidValues) {
  auto o = ft::RunProgram(
      binary_, {"echo", "--config", missing_, "--format", "env"},
      {{"PATH", "/usr/bin:/bin"}, {"ZENTRAVELA_PLUGIN_DRUID_RABBIT_MQ_HOST", "::1"}}, dir_);
  EXPECT_EQ(o.status, 0) << o.err;
  // starts_with fixes the order of these three lines, including the space before the first
  // newline; the lines below are only checked for presence.
  EXPECT_TRUE(o.out.starts_with(
      "ENV prefix: zentravela_plugin_druid \n"
      "Default config path: /etc/zentravela/platform/plugins/druid-extractor/config.json\n"
      "ZENTRAVELA_PLUGIN_DRUID_DISCOVERYID=0\n"))
      << o.out;
  for (const char* line :
       {"ZENTRAVELA_PLUGIN_DRUID_HTTP_PORT=6057\n",
        "ZENTRAVELA_PLUGIN_DRUID_MODULE_BACK_URL=http://127.0.0.1:6057\n",
        "ZENTRAVELA_PLUGIN_DRUID_LOG_LOG_FILE=/tmp/ZENTRAVELA_PLUGIN_DRUID.log\n",
        "ZENTRAVELA_PLUGIN_DRUID_LOG_SYSTEM_LOG_FILE=/tmp/ZENTRAVELA_SYSTEM_PLUGIN_DRUID.log\n",
        "ZENTRAVELA_PLUGIN_DRUID_RABBIT_MQ_HOST=::1\n",
        "ZENTRAVELA_PLUGIN_DRUID_RABBIT_MQ_PASSWORD=***\n"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
  }
}

TEST_F(DruidProgram, RunStopsOnSigtermWithStatusZero) {
  ft::HeldPorts ports;
  const std::uint16_t port = ports.Take();
  ft::Process p(binary_, {"run", "--config", missing_},
                ft::IsolatedRunEnv("ZENTRAVELA_PLUGIN_DRUID", port, dir_ / "druid.log", ports),
                dir_);
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(
      p.WaitStdout("HTTP server listening on 127.0.0.1:" + std::to_string(port), kProgramWait))
      << p.Stdout() << p.Stderr();
  EXPECT_TRUE(ft::WaitForStatus(port, "/api/health-check", 200, kProgramWait));
  // A zero wait only checks that the program is still running before the signal is sent.
  EXPECT_FALSE(p.WaitExit(0ms)) << "the program ended on its own: " << p.Stderr();
  p.Signal(SIGTERM);
  auto status = p.WaitExit(kProgramWait);
  ASSERT_TRUE(status) << "no exit within a minute of the signal";
  EXPECT_EQ(*status, 0) << p.Stderr();
  std::string out = p.Stdout();
  EXPECT_EQ(ft::MissingStopLines(out), "") << out;
}

}  // namespace
}  // namespace druid_extractor::config
