#pragma once
// The dependency service's configuration record, its built-in defaults and
// the values the program is known by.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "tools/config/config.hpp"
#include "tools/program/config-sections/config_sections.hpp"

namespace depsvc::config {

// The program's own name: the serviceName of its log lines whatever
// module.name says.
inline constexpr std::string_view kServiceName = "dependency-service";
inline constexpr std::string_view kEnvPrefix = "ZENTRAVELA_DEPENDENCY_SERVICE";
inline constexpr std::string_view kDefaultConfigPath =
    "/etc/zentravela/platform/service/dependency-service/config.json";
// The version text, line feed included.
inline constexpr std::string_view kVersionText = "1.1.0\n";

// Broker credentials of an installation that configures none (those of
// every program); override them with rabbit_mq.user / rabbit_mq.password in
// the file or the environment.
using tools::program::kDefaultRabbitMQPassword;
using tools::program::kDefaultRabbitMQUser;

struct LogConfig {
  std::uint32_t Lvl = 0;
  std::string Path;
};

// The http, discovery and rabbit_mq sections read as every program reads them.
using tools::program::DiscoveryConfig;
using tools::program::HttpConfig;
using tools::program::RabbitMQConfig;

struct ModuleConfig {
  std::string Token;
  std::string Name;
  std::string BackUrl;
};

struct PProfConfig {
  bool Enabled = false;
};

// Bounds of the dependency report, in seconds: 0 or less means the default
// (60 and 10), a value too long for the clock means none.
struct LimitsConfig {
  // The whole walk of one report: it runs on although its caller may leave,
  // so this is what ends it.
  std::int64_t WalkTimeout = 0;
  // One look-up of the manager or the dashboard service in discovery; a
  // service that cannot be found fails its callers after this long.
  std::int64_t LookupTimeout = 0;
};

inline constexpr std::int64_t kDefaultWalkTimeoutSeconds = 60;
inline constexpr std::int64_t kDefaultLookupTimeoutSeconds = 10;

struct Config : tools::ConfigEmbedding {
  // Written by the registration task and read by the deregistration hook:
  // use LoadDiscoveryID/StoreDiscoveryID once the program runs.
  std::uint64_t DiscoveryID = 0;
  LogConfig Log;
  HttpConfig Http;
  ModuleConfig Module;
  DiscoveryConfig Discovery;
  RabbitMQConfig RabbitMQ;
  PProfConfig PProf;
  LimitsConfig Limits;
};

inline auto ConfigFields(std::type_identity<LogConfig>) {
  using tools::config::Field;
  return std::tuple{Field("lvl", &LogConfig::Lvl), Field("path", &LogConfig::Path)};
}
inline auto ConfigFields(std::type_identity<ModuleConfig>) {
  using tools::config::Field;
  return std::tuple{Field("token", &ModuleConfig::Token), Field("name", &ModuleConfig::Name),
                    Field("back_url", &ModuleConfig::BackUrl)};
}
inline auto ConfigFields(std::type_identity<PProfConfig>) {
  using tools::config::Field;
  return std::tuple{Field("enabled", &PProfConfig::Enabled)};
}
inline auto ConfigFields(std::type_identity<LimitsConfig>) {
  using tools::config::Field;
  return std::tuple{Field("walk_timeout", &LimitsConfig::WalkTimeout),
                    Field("lookup_timeout", &LimitsConfig::LookupTimeout)};
}
inline auto ConfigFields(std::type_identity<Config>) {
  using tools::config::Field;
  return std::tuple{Field("DiscoveryID", &Config::DiscoveryID),
                    Field("log", &Config::Log),
                    Field("http", &Config::Http),
                    Field("module", &Config::Module),
                    Field("discovery", &Config::Discovery),
                    Field("rabbit_mq", &Config::RabbitMQ),
                    Field("pprof", &Config::PProf),
                    Field("limits", &Config::Limits)};
}

// The process-wide configuration record: filled once by Initialize, read
// afterwards without locking (DiscoveryID aside).
Config& Cfg();

// The configured bounds, the defaults where none is set; none (zero) where
// the value is longer than the clock can count.
std::chrono::nanoseconds WalkTimeout();
std::chrono::nanoseconds LookupTimeout();

// The built-in defaults.
void SetDefaults(Config& cfg);

// Writes the defaults into the record and loads the file (path, or the
// default path when empty) and the environment over them.
void Initialize(const std::string& path);

std::uint64_t LoadDiscoveryID();
void StoreDiscoveryID(std::uint64_t id);

// What echo prints for format: the two header lines and the effective
// configuration (secrets masked), with a line break at the end.
std::string EchoText(const std::string& format);

}  // namespace depsvc::config
