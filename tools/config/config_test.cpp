#include "tools/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/config/echo.hpp"
#include "tools/testing/json-texts/json_texts.hpp"

namespace tools {
namespace {

struct NetConfig {
  std::string Host = "127.0.0.1";
  std::uint32_t Port = 6056;
  std::int64_t Timeout = 0;
  std::uint8_t Small = 0;
  std::int16_t Offset = 0;
};
inline auto ConfigFields(std::type_identity<NetConfig>) {
  return std::tuple{
      config::Field("host", &NetConfig::Host), config::Field("port", &NetConfig::Port),
      config::Field("timeout", &NetConfig::Timeout), config::Field("small", &NetConfig::Small),
      config::Field("offset", &NetConfig::Offset)};
}

struct BrokerConfig {
  std::string User = "guest";
  std::string Password = "tmzqa";
  std::string Port = "5672";
  bool Tls = false;
};
inline auto ConfigFields(std::type_identity<BrokerConfig>) {
  return std::tuple{config::Field("user", &BrokerConfig::User),
                    config::Field("password", &BrokerConfig::Password),
                    config::Field("port", &BrokerConfig::Port),
                    config::Field("tls", &BrokerConfig::Tls)};
}

struct TestConfig : ConfigEmbedding {
  std::uint64_t DiscoveryID = 0;
  NetConfig Net;
  BrokerConfig Broker;
  std::string Url = "http://127.0.0.1:6011";
  std::string Token;
};
inline auto ConfigFields(std::type_identity<TestConfig>) {
  return std::tuple{
      config::Field("DiscoveryID", &TestConfig::DiscoveryID),
      config::Field("net", &TestConfig::Net), config::Field("broker", &TestConfig::Broker),
      config::Field("url", &TestConfig::Url), config::Field("token", &TestConfig::Token)};
}

constexpr const char* kPrefix = "zt_cfg_test";

// Sets environment variables for one test and removes them afterwards.
class EnvGuard {
 public:
  void Set(const std::string& name, const std::string& value) {
    names_.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zt-config-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigTest, LayersDefaultsFileAndEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file at the path
    std::map<std::string, std::string> env;
    std::function<void(const TestConfig&)> check;
  };
  std::vector<Case> cases = {
      {"defaults when no file",
       std::nullopt,
       {},
       [](const TestConfig& c) {
         EXPECT_EQ(c.Net.Host, "127.0.0.1");
         EXPECT_EQ(c.Net.Port, 6056u);
         EXPECT_EQ(c.Broker.Password, "tmzqa");
       }},
      {"environment applies without file",
       std::nullopt,
       {{"ZT_CFG_TEST_NET_PORT", "7000"}},
       [](const TestConfig& c) { EXPECT_EQ(c.Net.Port, 7000u); }},
      {"file over defaults",
       R"({"net":{"port":6100,"host":"0.0.0.0"}})",
       {},
       [](const TestConfig& c) {
         EXPECT_EQ(c.Net.Port, 6100u);
         EXPECT_EQ(c.Net.Host, "0.0.0.0");
         EXPECT_EQ(c.Net.Timeout, 0);
       }},
      {"environment over file",
       R"({"net":{"port":6100}})",
       {{"ZT_CFG_TEST_NET_PORT", "7000"}},
       [](const TestConfig& c) { EXPECT_EQ(c.Net.Port, 7000u); }},
      {"empty variable counts as set",
       R"({"net":{"port":6100,"host":"h"},"broker":{"tls":true}})",
       {{"ZT_CFG_TEST_NET_PORT", ""}, {"ZT_CFG_TEST_NET_HOST", ""}, {"ZT_CFG_TEST_BROKER_TLS", ""}},
       [](const TestConfig& c) {
         EXPECT_EQ(c.Net.Port, 0u);
         EXPECT_EQ(c.Net.Host, "");
         EXPECT_FALSE(c.Broker.Tls);
       }},
      {"keys in another letter case",
       R"({"NET":{"Port":6200},"Broker":{"PASSWORD":"x"}})",
       {},
       [](const TestConfig& c) {
         EXPECT_EQ(c.Net.Port, 6200u);
         EXPECT_EQ(c.Broker.Password, "x");
       }},
      {"a non-map over a map is ignored",
       R"({"net":5,"broker":{"user":"u"}})",
       {},
       [](const TestConfig& c) {
         EXPECT_EQ(c.Net.Port, 6056u);
         EXPECT_EQ(c.Broker.User, "u");
       }},
      {"unknown keys are ignored",
       R"({"nope":1,"net":{"extra":"x"}})",
       {},
       [](const TestConfig& c) { EXPECT_EQ(c.Net.Port, 6056u); }},
      {"null keeps the default",
       R"({"net":{"port":null}})",
       {},
       [](const TestConfig& c) { EXPECT_EQ(c.Net.Port, 6056u); }},
      {"number truncated, number to text, bool to text",
       R"({"net":{"port":6056.7,"host":5672},"broker":{"port":true,"user":1.5}})",
       {},
       [](const TestConfig& c) {
         EXPECT_EQ(c.Net.Port, 6056u);
         EXPECT_EQ(c.Net.Host, "5672");
         EXPECT_EQ(c.Broker.Port, "1");
         EXPECT_EQ(c.Broker.User, "1.5");
       }},
      {"texts for integers and booleans",
       R"({"net":{"port":"6300","timeout":"-5"},"broker":{"tls":"T"}})",
       {},
       [](const TestConfig& c) {
         EXPECT_EQ(c.Net.Port, 6300u);
         EXPECT_EQ(c.Net.Timeout, -5);
         EXPECT_TRUE(c.Broker.Tls);
       }},
      {"64-bit identifiers are exact",
       R"({"DiscoveryID":9007199254740993})",
       {},
       [](const TestConfig& c) { EXPECT_EQ(c.DiscoveryID, 9007199254740993ull); }},
      {"64-bit identifier from the environment",
       std::nullopt,
       {{"ZT_CFG_TEST_DISCOVERYID", "18446744073709551615"}},
       [](const TestConfig& c) { EXPECT_EQ(c.DiscoveryID, 18446744073709551615ull); }},
      {"boolean words",
       std::nullopt,
       {{"ZT_CFG_TEST_BROKER_TLS", "True"}},
       [](const TestConfig& c) { EXPECT_TRUE(c.Broker.Tls); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path =
        tc.file ? WriteFile("config.json", *tc.file) : (dir_ / "missing.json").string();
    EnvGuard env;
    for (const auto& [k, v] : tc.env) env.Set(k, v);
    TestConfig cfg;
    cfg.Init(path, cfg, kPrefix);
    tc.check(cfg);
  }
}

TEST_F(ConfigTest, MissingFileLogsAndGoesOn) {
  std::string path = (dir_ / "missing.json").string();
  TestConfig cfg;
  ::testing::internal::CaptureStderr();
  cfg.Init(path, cfg, kPrefix);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tools ConfigEmbedding Init MergeInConfig failed: open " + path),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Using config file: " + path), std::string::npos) << err;
  EXPECT_LT(err.find("MergeInConfig failed"), err.find("Using config file"));
}

// A file that opens but cannot be read names the read's own failure.
TEST_F(ConfigTest, UnreadableFileLogsItsReadFailure) {
  const std::filesystem::path path = dir_ / "folder.json";
  std::filesystem::create_directory(path);
  TestConfig cfg;
  ::testing::internal::CaptureStderr();
  cfg.Init(path.string(), cfg, kPrefix);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tools ConfigEmbedding Init MergeInConfig failed: read " + path.string() +
                     ": Is a directory"),
            std::string::npos)
      << err;
}

TEST_F(ConfigTest, BadFilesFallBackToDefaults) {
  struct Case {
    std::string file_name;
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"config.json", "{\"net\": ", "MergeInConfig failed"},
      {"config.yaml", "net:\n  port: 1\n", "unsupported configuration type"},
      {"config", "{}", "configuration type of"},
      {"config.json", "[1,2]", "does not hold a JSON object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file_name + " " + tc.text);
    std::string path = WriteFile(tc.file_name, tc.text);
    TestConfig cfg;
    ::testing::internal::CaptureStderr();
    cfg.Init(path, cfg, kPrefix);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(tc.want), std::string::npos) << err;
    EXPECT_EQ(cfg.Net.Port, 6056u);
  }
}

// A file is read as the other JSON entry points read a text: one value and
// white space. Anything else is an error line naming the file, and the
// defaults stay.
TEST_F(ConfigTest, AFileIsOneJsonValueAndNothingAfterIt) {
  for (const auto& [text, value] : testing::JsonTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string path = WriteFile("config.json", text);
    TestConfig cfg;
    ::testing::internal::CaptureStderr();
    cfg.Init(path, cfg, kPrefix);
    std::string err = ::testing::internal::GetCapturedStderr();
    const bool merged = value && value->starts_with("{");
    EXPECT_EQ(err.find("tools ConfigEmbedding Init MergeInConfig failed: ") == std::string::npos,
              merged)
        << err;
    if (!value) {
      EXPECT_NE(err.find("MergeInConfig failed: parse " + path + ": json: invalid JSON: "),
                std::string::npos)
          << err;
    }
    EXPECT_EQ(cfg.Net.Port, 6056u);
  }
}

// Values that cannot be converted stop the program; the message names the key
// and never the value, which may be a secret.
TEST_F(ConfigTest, UnconvertibleValuesStopTheProgram) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string key;
    std::string secret;
  };
  std::vector<Case> cases = {
      {"{}", {{"ZT_CFG_TEST_NET_PORT", "seven-s3cr3t"}}, "net.port", "s3cr3t"},
      {"{}", {{"ZT_CFG_TEST_NET_PORT", "-1234567"}}, "net.port", "1234567"},
      {R"({"net":{"port":-1234567}})", {}, "net.port", "1234567"},
      {R"({"net":{"port":98765432109}})", {}, "net.port", "98765432109"},
      {R"({"net":{"small":3456}})", {}, "net.small", "3456"},
      {R"({"net":{"offset":-98765}})", {}, "net.offset", "98765"},
      {"{}",
       {{"ZT_CFG_TEST_DISCOVERYID", "18446744073709551616"}},
       "DiscoveryID",
       "18446744073709551616"},
      {R"({"net":{"host":{"a":"s3cr3t"}}})", {}, "net.host", "s3cr3t"},
      {R"({"net":{"port":[4567]}})", {}, "net.port", "4567"},
      {"{}", {{"ZT_CFG_TEST_BROKER_TLS", "maybe-s3cr3t"}}, "broker.tls", "s3cr3t"},
      {R"({"broker":{"tls":1}})", {}, "broker.tls", "tls\":1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key + " " + tc.file);
    std::string path = WriteFile("config.json", tc.file);
    EXPECT_EXIT(
        {
          EnvGuard env;
          for (const auto& [k, v] : tc.env) env.Set(k, v);
          TestConfig cfg;
          cfg.Init(path, cfg, kPrefix);
          std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        ::testing::ContainsRegex("tools ConfigEmbedding Init Unmarshal failed: '" + tc.key + "'"));
    // The death test's output is checked again for the value itself.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      EnvGuard env;
      for (const auto& [k, v] : tc.env) env.Set(k, v);
      std::string out = (dir_ / "stderr.txt").string();
      std::freopen(out.c_str(), "w", stderr);
      TestConfig cfg;
      cfg.Init(path, cfg, kPrefix);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(dir_ / "stderr.txt");
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("Unmarshal failed"), std::string::npos) << err;
    EXPECT_EQ(err.find(tc.secret), std::string::npos) << err;
  }
}

TEST_F(ConfigTest, MarshalEnvComesLevelByLevel) {
  TestConfig cfg;
  cfg.Init((dir_ / "none.json").string(), cfg, kPrefix);
  ::testing::internal::CaptureStderr();
  std::string env = cfg.Marshal("env");
  ::testing::internal::GetCapturedStderr();
  // Top level first (sorted here, though only the level order is promised).
  EXPECT_EQ(env,
            "ZT_CFG_TEST_DISCOVERYID=0\n"
            "ZT_CFG_TEST_TOKEN=***\n"
            "ZT_CFG_TEST_URL=http://127.0.0.1:6011\n"
            "ZT_CFG_TEST_BROKER_PASSWORD=***\n"
            "ZT_CFG_TEST_BROKER_PORT=5672\n"
            "ZT_CFG_TEST_BROKER_TLS=false\n"
            "ZT_CFG_TEST_BROKER_USER=guest\n"
            "ZT_CFG_TEST_NET_HOST=127.0.0.1\n"
            "ZT_CFG_TEST_NET_OFFSET=0\n"
            "ZT_CFG_TEST_NET_PORT=6056\n"
            "ZT_CFG_TEST_NET_SMALL=0\n"
            "ZT_CFG_TEST_NET_TIMEOUT=0\n");
}

TEST_F(ConfigTest, MarshalYamlAndJson) {
  TestConfig cfg;
  cfg.Init((dir_ / "none.json").string(), cfg, kPrefix);
  cfg.Url = "amqp://user:s3cr3t@host:5672/<v>&";
  cfg.Net.Host = "a: b";
  cfg.Broker.User = "yes";
  cfg.DiscoveryID = 18446744073709551615ull;
  EXPECT_EQ(cfg.Marshal("yaml"),
            "ConfigEmbedding: {}\n"
            "DiscoveryID: 18446744073709551615\n"
            "broker:\n"
            "  password: '***'\n"
            "  port: \"5672\"\n"
            "  tls: false\n"
            "  user: \"yes\"\n"
            "net:\n"
            "  host: 'a: b'\n"
            "  offset: 0\n"
            "  port: 6056\n"
            "  small: 0\n"
            "  timeout: 0\n"
            "token: '***'\n"
            "url: amqp://user:***@host:5672/<v>&\n");
  std::string want_json =
      "{\n"
      "    \"ConfigEmbedding\": {},\n"
      "    \"DiscoveryID\": 18446744073709551615,\n"
      "    \"broker\": {\n"
      "        \"password\": \"***\",\n"
      "        \"port\": \"5672\",\n"
      "        \"tls\": false,\n"
      "        \"user\": \"yes\"\n"
      "    },\n"
      "    \"net\": {\n"
      "        \"host\": \"a: b\",\n"
      "        \"offset\": 0,\n"
      "        \"port\": 6056,\n"
      "        \"small\": 0,\n"
      "        \"timeout\": 0\n"
      "    },\n"
      "    \"token\": \"***\",\n"
      "    \"url\": \"amqp://user:***@host:5672/\\u003cv\\u003e\\u0026\"\n"
      "}";
  for (std::string fmt : {"json", "", "xml", "ENV", "YAML"}) {
    EXPECT_EQ(cfg.Marshal(fmt), want_json) << fmt;
  }
  // Echo never changes the record.
  EXPECT_EQ(cfg.Broker.Password, "tmzqa");
}

TEST(ConfigYaml, QuotesOnlyWhatWouldReadAsAnotherKind) {
  struct Case {
    std::string text, want;
  };
  std::vector<Case> cases = {
      {"", "\"\""},
      {"123", "\"123\""},
      {"0x1F", "\"0x1F\""},
      {"1.5e3", "\"1.5e3\""},
      {"true", "\"true\""},
      {"Off", "\"Off\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"1_000", "\"1_000\""},
      {"12:30", "\"12:30\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"127.0.0.1", "127.0.0.1"},
      {"http://h:1/x", "http://h:1/x"},
      {"/tmp/a.log", "/tmp/a.log"},
      {"-a", "-a"},
      {"- a", "'- a'"},
      {"it's", "it's"},
      {"#x", "'#x'"},
      {"a #b", "'a #b'"},
      {" a", "' a'"},
      {"*", "'*'"},
      {"line\nbreak", "\"line\\nbreak\""},
  };
  for (const auto& tc : cases) {
    config::Map m{{"k", config::Node{tc.text}}};
    EXPECT_EQ(config::RenderYAML(m), "k: " + tc.want + "\n") << tc.text;
  }
}

TEST(ConfigMask, MasksPasswordsAndTokensAtAnyDepth) {
  config::Map inner{{"Password", config::Node{std::string("")}},
                    {"TOKEN", config::Node{std::string("abc")}},
                    {"dsn", config::Node{std::string("postgres://u:p@h:5432/db?x=1")}},
                    {"plain", config::Node{std::string("http://u@h/x")}}};
  config::Map tree{{"a", config::Node{inner}}, {"token", config::Node{std::int64_t{5}}}};
  config::MaskSecrets(tree);
  const auto& m = std::get<config::Map>(tree["a"].value);
  EXPECT_EQ(std::get<std::string>(m.at("Password").value), "***");
  EXPECT_EQ(std::get<std::string>(m.at("TOKEN").value), "***");
  EXPECT_EQ(std::get<std::string>(m.at("dsn").value), "postgres://u:***@h:5432/db?x=1");
  EXPECT_EQ(std::get<std::string>(m.at("plain").value), "http://u@h/x");
  EXPECT_EQ(std::get<std::string>(tree["token"].value), "***");
  EXPECT_EQ(config::MaskURLPassword("a amqp://u:p@h/ and http://x:y:z@q"),
            "a amqp://u:***@h/ and http://x:***@q");
}

TEST(ConfigMarshal, UnboundRecordCannotBeDecoded) {
  TestConfig cfg;
  EXPECT_EQ(cfg.Marshal("json"), "error while decode config struct");
}

struct DupConfig : ConfigEmbedding {
  int A = 0;
  int B = 0;
};
inline auto ConfigFields(std::type_identity<DupConfig>) {
  return std::tuple{config::Field("key", &DupConfig::A), config::Field("KEY", &DupConfig::B)};
}

TEST(ConfigInit, RecordWithoutKeyTreeStopsTheProgram) {
  EXPECT_EXIT(
      {
        DupConfig cfg;
        cfg.Init("", cfg, "");
      },
      ::testing::ExitedWithCode(1), "duplicate configuration key KEY");
}

TEST(ConfigEnvName, PrefixUpperCaseAndDots) {
  EXPECT_EQ(config::EnvName("zentravela_plugin_questdb", {"http", "port"}),
            "ZENTRAVELA_PLUGIN_QUESTDB_HTTP_PORT");
  EXPECT_EQ(config::EnvName("", {"DiscoveryID"}), "DISCOVERYID");
}

}  // namespace
}  // namespace tools
