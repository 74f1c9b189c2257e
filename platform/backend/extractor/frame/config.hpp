#pragma once
// The extractors' configuration record and the values in which the two
// extractor programs differ.

#include <atomic>
#include <cstdint>
#include <string>

#include "tools/config/config.hpp"
#include "tools/program/config-sections/config_sections.hpp"

namespace extractor::frame {

using tools::program::DiscoveryConfig;
using tools::program::HttpConfig;
using tools::program::kDefaultRabbitMQPassword;
using tools::program::kDefaultRabbitMQUser;
using tools::program::RabbitMQConfig;

// The version text both extractors carry, line feed included.
inline constexpr std::string_view kVersionText = "1.1.0\n";

// Everything that differs between the extractor programs' frames.
struct Program {
  std::string name;                 // tracing service name, discovery Name, start-up serviceName
  std::string display_name;         // discovery DisplayName, serviceName after registration
  std::string env_prefix;           // prefix of the environment variables
  std::string default_config_path;  // used when --config is not given
  std::string log_file;             // default of log.log_file
  std::string system_log_file;      // default of log.system_log_file
  std::uint32_t port = 0;           // default of http.port
  std::string back_url;             // default of module.back_url
};

struct LogConfig {
  std::uint32_t Lvl = 0;
  std::string LogFile;
  std::string SystemLogFile;
  bool WithResponse = false;
};

struct ModuleConfig {
  std::string Token;
  std::string BackUrl;
};

struct Config : tools::ConfigEmbedding {
  // Written by the registration task and read by the deregistration hook:
  // use LoadDiscoveryID/StoreDiscoveryID once the program runs.
  std::uint64_t DiscoveryID = 0;
  LogConfig Log;
  HttpConfig Http;
  RabbitMQConfig RabbitMQ;
  ModuleConfig Module;
  DiscoveryConfig Discovery;
};

inline auto ConfigFields(std::type_identity<LogConfig>) {
  using tools::config::Field;
  return std::tuple{Field("lvl", &LogConfig::Lvl), Field("log_file", &LogConfig::LogFile),
                    Field("system_log_file", &LogConfig::SystemLogFile),
                    Field("with_response", &LogConfig::WithResponse)};
}
inline auto ConfigFields(std::type_identity<ModuleConfig>) {
  using tools::config::Field;
  return std::tuple{Field("token", &ModuleConfig::Token),
                    Field("back_url", &ModuleConfig::BackUrl)};
}
inline auto ConfigFields(std::type_identity<Config>) {
  using tools::config::Field;
  return std::tuple{Field("DiscoveryID", &Config::DiscoveryID),
                    Field("log", &Config::Log),
                    Field("http", &Config::Http),
                    Field("rabbit_mq", &Config::RabbitMQ),
                    Field("module", &Config::Module),
                    Field("discovery", &Config::Discovery)};
}

// The program whose frame runs in this process (set by Main or SetProgram).
const Program& CurrentProgram();
void SetProgram(Program program);

// The process-wide configuration record: filled once by Initialize, read
// afterwards without locking (DiscoveryID aside).
Config& Cfg();

// The built-in defaults of the program.
void SetDefaults(Config& cfg, const Program& program);

// Writes the defaults into the record and loads the file (path, or the
// program's default path when empty) and the environment over them.
void Initialize(const std::string& path);

std::uint64_t LoadDiscoveryID();
void StoreDiscoveryID(std::uint64_t id);

}  // namespace extractor::frame
