#include "platform/backend/service/dependency-service/config/config.hpp"

#include <fmt/format.h>

#include <atomic>

namespace depsvc::config {

Config& Cfg() {
  static Config cfg;
  return cfg;
}

void SetDefaults(Config& cfg) {
  cfg.Log.Lvl = 5;
  cfg.Log.Path = "/tmp/platform/dependency-service.log";
  cfg.Http.Host = "127.0.0.1";
  cfg.Http.Port = 6012;
  cfg.Module.Name = std::string(kServiceName);
  cfg.Module.BackUrl = "http://127.0.0.1:6012";
  cfg.Discovery.Url = "http://127.0.0.1:6011";
  cfg.RabbitMQ.User = std::string(kDefaultRabbitMQUser);
  cfg.RabbitMQ.Password = std::string(kDefaultRabbitMQPassword);
  cfg.RabbitMQ.Host = "127.0.0.1";
  cfg.RabbitMQ.Port = "5672";
  cfg.Limits.WalkTimeout = kDefaultWalkTimeoutSeconds;
  cfg.Limits.LookupTimeout = kDefaultLookupTimeoutSeconds;
}

std::chrono::seconds WalkTimeout() {
  const auto v = Cfg().Limits.WalkTimeout;
  return std::chrono::seconds(v > 0 ? v : kDefaultWalkTimeoutSeconds);
}

std::chrono::seconds LookupTimeout() {
  const auto v = Cfg().Limits.LookupTimeout;
  return std::chrono::seconds(v > 0 ? v : kDefaultLookupTimeoutSeconds);
}

void Initialize(const std::string& path) {
  Config& cfg = Cfg();
  SetDefaults(cfg);
  cfg.Init(path.empty() ? std::string(kDefaultConfigPath) : path, cfg, std::string(kEnvPrefix));
}

std::uint64_t LoadDiscoveryID() {
  return std::atomic_ref<std::uint64_t>(Cfg().DiscoveryID).load();
}

void StoreDiscoveryID(std::uint64_t id) {
  std::atomic_ref<std::uint64_t>(Cfg().DiscoveryID).store(id);
}

std::string EchoText(const std::string& format) {
  std::string out =
      fmt::format("ENV prefix: {} \nDefault config path: {}\n", kEnvPrefix, kDefaultConfigPath);
  out += Cfg().Marshal(format);
  out += '\n';
  return out;
}

}  // namespace depsvc::config
