#include "platform/backend/extractor/questdb-extractor/config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "tools/testing/program/program_test_support.hpp"

namespace questdb_extractor::config {
namespace {

namespace ft = tools::testing;
using ft::kProgramWait;
using namespace std::chrono_literals;

const std::string kHeader = ft::EchoHeader(
    "zentravela_plugin_questdb", "/etc/zentravela/platform/plugins/questdb-extractor/config.json");

const std::string kJson = ft::EchoJsonStart(6056) + R"(    "log": {
        "log_file": "/tmp/ZENTRAVELA_PLUGIN_QUESTDB.log",
        "lvl": 5,
        "system_log_file": "/tmp/ZENTRAVELA_SYSTEM_PLUGIN_QUESTDB.log",
        "with_response": false
    },
    "module": {
        "back_url": "http://127.0.0.1:6056",
        "token": "***"
    },
    "rabbit_mq": {
        "host": "127.0.0.1",
        "password": "***",
        "port": "5672",
        "user": "tmzqa",
        "vhost": ""
    }
})";

const std::string kYaml = R"(ConfigEmbedding: {}
DiscoveryID: 0
discovery:
  url: http://127.0.0.1:6011
http:
  host: 127.0.0.1
  max_header_size: 0
  max_multipart_body_size: 0
  port: 6056
  read_timeout: 0
  write_timeout: 0
log:
  log_file: /tmp/ZENTRAVELA_PLUGIN_QUESTDB.log
  lvl: 5
  system_log_file: /tmp/ZENTRAVELA_SYSTEM_PLUGIN_QUESTDB.log
  with_response: false
module:
  back_url: http://127.0.0.1:6056
  token: '***'
rabbit_mq:
  host: 127.0.0.1
  password: '***'
  port: "5672"
  user: tmzqa
  vhost: ""
)";

// The env form, by level: the top-level leaf first, then each map's leaves
// (their order within one map is not fixed).
const std::vector<std::string> kEnvTop = {"ZENTRAVELA_PLUGIN_QUESTDB_DISCOVERYID=0"};
const std::map<std::string, std::set<std::string>> kEnvSecond = {
    {"DISCOVERY", {"ZENTRAVELA_PLUGIN_QUESTDB_DISCOVERY_URL=http://127.0.0.1:6011"}},
    {"HTTP",
     {"ZENTRAVELA_PLUGIN_QUESTDB_HTTP_HOST=127.0.0.1",
      "ZENTRAVELA_PLUGIN_QUESTDB_HTTP_MAX_HEADER_SIZE=0",
      "ZENTRAVELA_PLUGIN_QUESTDB_HTTP_MAX_MULTIPART_BODY_SIZE=0",
      "ZENTRAVELA_PLUGIN_QUESTDB_HTTP_PORT=6056", "ZENTRAVELA_PLUGIN_QUESTDB_HTTP_READ_TIMEOUT=0",
      "ZENTRAVELA_PLUGIN_QUESTDB_HTTP_WRITE_TIMEOUT=0"}},
    {"LOG",
     {"ZENTRAVELA_PLUGIN_QUESTDB_LOG_LOG_FILE=/tmp/ZENTRAVELA_PLUGIN_QUESTDB.log",
      "ZENTRAVELA_PLUGIN_QUESTDB_LOG_LVL=5",
      "ZENTRAVELA_PLUGIN_QUESTDB_LOG_SYSTEM_LOG_FILE=/tmp/ZENTRAVELA_SYSTEM_PLUGIN_QUESTDB.log",
      "ZENTRAVELA_PLUGIN_QUESTDB_LOG_WITH_RESPONSE=false"}},
    {"MODULE",
     {"ZENTRAVELA_PLUGIN_QUESTDB_MODULE_BACK_URL=http://127.0.0.1:6056",
      "ZENTRAVELA_PLUGIN_QUESTDB_MODULE_TOKEN=***"}},
    {"RABBIT_MQ",
     {"ZENTRAVELA_PLUGIN_QUESTDB_RABBIT_MQ_HOST=127.0.0.1",
      "ZENTRAVELA_PLUGIN_QUESTDB_RABBIT_MQ_PASSWORD=***",
      "ZENTRAVELA_PLUGIN_QUESTDB_RABBIT_MQ_PORT=5672",
      "ZENTRAVELA_PLUGIN_QUESTDB_RABBIT_MQ_USER=tmzqa",
      "ZENTRAVELA_PLUGIN_QUESTDB_RABBIT_MQ_VHOST="}},
};

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

class QuestdbProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = ft::BinDir() + "/questdb-extractor";
    ASSERT_TRUE(std::filesystem::exists(binary_))
        << "the questdb-extractor program is not built at " << binary_ << " (set ZT_BIN_DIR)";
    dir_ = std::filesystem::temp_directory_path() /
           ("zt-questdb-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    missing_ = (dir_ / "missing.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A clean environment: nothing of the caller's ZENTRAVELA_ variables.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("PATH", "/usr/bin:/bin");
    extra.emplace("ZENTRAVELA_PLUGIN_QUESTDB_LOG_LOG_FILE", (dir_ / "questdb.log").string());
    return extra;
  }
  // Echo output with the log file default restored (the tests move the file
  // into their own directory).
  ft::Outcome Echo(const std::string& format, std::map<std::string, std::string> env = {},
                   std::string config = "") {
    std::vector<std::string> args = {"--config", config.empty() ? missing_ : config, "echo"};
    if (!format.empty()) args.insert(args.end(), {"--format", format});
    env.emplace("PATH", "/usr/bin:/bin");
    return ft::RunProgram(binary_, args, env, dir_);
  }

  std::string binary_;
  std::filesystem::path dir_;
  std::string missing_;
};

TEST_F(QuestdbProgram, EchoJsonGolden) {
  for (std::string format : {"json", "", "xml", "ENV"}) {
    auto o = Echo(format);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kHeader + kJson + "\n") << format;
  }
}

TEST_F(QuestdbProgram, EchoYamlGolden) {
  auto o = Echo("yaml");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kHeader + kYaml + "\n");
}

TEST_F(QuestdbProgram, EchoEnvGoldenLevelByLevel) {
  auto o = Echo("env");
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(o.out.starts_with(kHeader)) << o.out;
  ASSERT_TRUE(o.out.ends_with("\n\n")) << o.out;
  auto lines = Lines(o.out.substr(kHeader.size(), o.out.size() - kHeader.size() - 1));
  ASSERT_EQ(lines.size(), 19u) << o.out;
  EXPECT_EQ(lines[0], kEnvTop[0]);
  // Second level: grouped by parent, parents in a consistent order.
  std::size_t i = 1;
  std::set<std::string> seen_parents;
  while (i < lines.size()) {
    std::string rest = lines[i].substr(std::string("ZENTRAVELA_PLUGIN_QUESTDB_").size());
    std::string parent;
    for (const auto& [p, _] : kEnvSecond)
      if (rest.starts_with(p + "_") && p.size() > parent.size()) parent = p;
    ASSERT_FALSE(parent.empty()) << lines[i];
    ASSERT_TRUE(seen_parents.insert(parent).second) << "lines of " << parent << " are not together";
    std::set<std::string> got;
    const auto& want = kEnvSecond.at(parent);
    for (std::size_t k = 0; k < want.size() && i < lines.size(); ++k) got.insert(lines[i++]);
    EXPECT_EQ(got, want) << parent;
  }
  EXPECT_EQ(seen_parents.size(), kEnvSecond.size());
}

TEST_F(QuestdbProgram, EchoMasksSecretsInEveryForm) {
  std::map<std::string, std::string> env = {
      {"ZENTRAVELA_PLUGIN_QUESTDB_RABBIT_MQ_PASSWORD", "s3cr3t-pass"},
      {"ZENTRAVELA_PLUGIN_QUESTDB_MODULE_TOKEN", "s3cr3t-token"},
      {"ZENTRAVELA_PLUGIN_QUESTDB_DISCOVERY_URL", "http://admin:s3cr3t-url@discovery:6011/x"},
  };
  for (std::string format : {"json", "yaml", "env"}) {
    auto o = Echo(format, env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.find("s3cr3t"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("s3cr3t"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("http://admin:***@discovery:6011/x"), std::string::npos) << o.out;
  }
}

TEST_F(QuestdbProgram, EchoShowsTheLoadedLayers) {
  std::string file = (dir_ / "other.json").string();
  std::ofstream(file)
      << R"({"http":{"port":6100,"host":"0.0.0.0"},"rabbit_mq":{"vhost":"analytics"},
                              "DiscoveryID":"12345678901234567890"})";
  auto o = Echo("json", {{"ZENTRAVELA_PLUGIN_QUESTDB_HTTP_PORT", "7000"}}, file);
  EXPECT_EQ(o.status, 0) << o.err;
  // The header names the built-in path whatever --config says.
  EXPECT_TRUE(o.out.starts_with(kHeader)) << o.out;
  EXPECT_NE(o.out.find("\"port\": 7000"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"host\": \"0.0.0.0\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"vhost\": \"analytics\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"DiscoveryID\": 12345678901234567890"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("Using config file: " + file), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("MergeInConfig failed"), std::string::npos) << o.err;
}

TEST_F(QuestdbProgram, StartUpFailuresEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want_err;
  };
  std::vector<Case> cases = {
      {{}, {}, "questdb-extractor: error: "},
      {{"serve"}, {}, "questdb-extractor: error: "},
      {{"--config", missing_, "echo"},
       {{"ZENTRAVELA_PLUGIN_QUESTDB_HTTP_PORT", "70000000000"}},
       "tools ConfigEmbedding Init Unmarshal failed: 'http.port'"},
      {{"--config", missing_, "echo"},
       {{"ZENTRAVELA_PLUGIN_QUESTDB_LOG_WITH_RESPONSE", "sometimes"}},
       "tools ConfigEmbedding Init Unmarshal failed: 'log.with_response'"},
  };
  for (const auto& c : cases) {
    auto o = ft::RunProgram(binary_, c.args, Env(c.env), dir_);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(c.want_err), std::string::npos) << o.err;
  }
}

TEST_F(QuestdbProgram, RunStopsOnSigtermWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ft::HeldPorts ports;
    const std::uint16_t port = ports.Take();
    ft::Process p(
        binary_, {"--config", missing_, "run"},
        ft::IsolatedRunEnv("ZENTRAVELA_PLUGIN_QUESTDB", port, dir_ / "questdb.log", ports), dir_);
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.WaitStdout(" CPUs\n", kProgramWait)) << p.Stdout() << p.Stderr();
    EXPECT_TRUE(p.Stdout().starts_with("Running with ")) << p.Stdout();
    // Serving: the stop goes through the terminator.
    ASSERT_TRUE(
        p.WaitStdout("HTTP server listening on 127.0.0.1:" + std::to_string(port), kProgramWait))
        << p.Stdout() << p.Stderr();
    EXPECT_TRUE(ft::WaitForStatus(port, "/api/health-check", 200, kProgramWait));
    EXPECT_FALSE(p.WaitExit(0ms)) << "the program ended on its own: " << p.Stderr();
    p.Signal(sig);
    auto status = p.WaitExit(kProgramWait);
    ASSERT_TRUE(status) << "no exit within a minute of the signal";
    EXPECT_EQ(*status, 0) << p.Stderr();
    // Every shutdown hook reports on the console, the deregistration before
    // the server's shutdown, and the server writes its closing line.
    std::string out = p.Stdout();
    EXPECT_EQ(ft::MissingStopLines(out), "") << out;
  }
}

}  // namespace
}  // namespace questdb_extractor::config
