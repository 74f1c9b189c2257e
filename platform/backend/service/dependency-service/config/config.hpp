#pragma once
// The dependency service's configuration record, its built-in defaults and
// the values the program is known by.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "tools/config/config.hpp"

namespace depsvc::config {

// The program's own name: the serviceName of its log lines whatever
// module.name says.
inline constexpr std::string_view kServiceName = "dependency-service";
inline constexpr std::string_view kEnvPrefix = "ZENTRAVELA_DEPENDENCY_SERVICE";
inline constexpr std::string_view kDefaultConfigPath =
    "/etc/zentravela/platform/service/dependency-service/config.json";
// The version text, line feed included.
inline constexpr std::string_view kVersionText = "1.1.0\n";

// Broker credentials of an installation that configures none; override them
// with rabbit_mq.user / rabbit_mq.password in the file or the environment.
inline constexpr std::string_view kDefaultRabbitMQPassword = "tmzqa";
inline constexpr std::string_view kDefaultRabbitMQUser = kDefaultRabbitMQPassword;

struct LogConfig {
  std::uint32_t Lvl = 0;
  std::string Path;
};

struct HttpConfig {
  std::string Host;
  std::uint32_t Port = 0;
  std::int64_t MaxMultipartBodySize = 0;
  std::int64_t MaxHeaderSize = 0;  // MiB; 0 leaves the server's own default
  std::int64_t ReadTimeout = 0;    // seconds; 0 means no limit
  std::int64_t WriteTimeout = 0;   // seconds; 0 means no limit
};

struct ModuleConfig {
  std::string Token;
  std::string Name;
  std::string BackUrl;
};

struct DiscoveryConfig {
  std::string Url;
};

struct RabbitMQConfig {
  std::string User;
  std::string Password;
  std::string Host;
  std::string Port;
  std::string VHost;
};

struct PProfConfig {
  bool Enabled = false;
};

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
};

inline auto ConfigFields(std::type_identity<LogConfig>) {
  using tools::config::Field;
  return std::tuple{Field("lvl", &LogConfig::Lvl), Field("path", &LogConfig::Path)};
}
inline auto ConfigFields(std::type_identity<HttpConfig>) {
  using tools::config::Field;
  return std::tuple{Field("host", &HttpConfig::Host),
                    Field("port", &HttpConfig::Port),
                    Field("max_multipart_body_size", &HttpConfig::MaxMultipartBodySize),
                    Field("max_header_size", &HttpConfig::MaxHeaderSize),
                    Field("read_timeout", &HttpConfig::ReadTimeout),
                    Field("write_timeout", &HttpConfig::WriteTimeout)};
}
inline auto ConfigFields(std::type_identity<ModuleConfig>) {
  using tools::config::Field;
  return std::tuple{Field("token", &ModuleConfig::Token), Field("name", &ModuleConfig::Name),
                    Field("back_url", &ModuleConfig::BackUrl)};
}
inline auto ConfigFields(std::type_identity<DiscoveryConfig>) {
  using tools::config::Field;
  return std::tuple{Field("url", &DiscoveryConfig::Url)};
}
inline auto ConfigFields(std::type_identity<RabbitMQConfig>) {
  using tools::config::Field;
  return std::tuple{Field("user", &RabbitMQConfig::User),
                    Field("password", &RabbitMQConfig::Password),
                    Field("host", &RabbitMQConfig::Host), Field("port", &RabbitMQConfig::Port),
                    Field("vhost", &RabbitMQConfig::VHost)};
}
inline auto ConfigFields(std::type_identity<PProfConfig>) {
  using tools::config::Field;
  return std::tuple{Field("enabled", &PProfConfig::Enabled)};
}
inline auto ConfigFields(std::type_identity<Config>) {
  using tools::config::Field;
  return std::tuple{Field("DiscoveryID", &Config::DiscoveryID), Field("log", &Config::Log),
                    Field("http", &Config::Http),         Field("module", &Config::Module),
                    Field("discovery", &Config::Discovery), Field("rabbit_mq", &Config::RabbitMQ),
                    Field("pprof", &Config::PProf)};
}

// The process-wide configuration record: filled once by Initialize, read
// afterwards without locking (DiscoveryID aside).
Config& Cfg();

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
