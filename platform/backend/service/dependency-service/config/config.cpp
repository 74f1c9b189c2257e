/*
 * Holds the one process-wide Config record and the helpers around it. Initialize writes the
 * built-in defaults and then loads the file and the environment under kEnvPrefix over them, so it
 * must run before anything reads Cfg(). The timeout getters turn the raw second counts into
 * durations on every call. The discovery id goes through std::atomic_ref because the registration
 * task and the deregistration hook touch it.
 */
#include "platform/backend/service/dependency-service/config/config.hpp"

#include <fmt/format.h>

#include <atomic>

namespace depsvc::config {

// A function-local static, so it is built on first use and every caller shares the same record.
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

namespace {

// A configured number of seconds (the default when not above zero) as a
// duration; none (zero) when it is longer than the clock can count from now,
// where the deadline would overflow into the past.
std::chrono::nanoseconds configuredSeconds(std::int64_t v, std::int64_t otherwise) {
  const std::int64_t seconds = v > 0 ? v : otherwise;
  using Clock = std::chrono::steady_clock;
  // Seconds left before the clock's largest time point. With a 64-bit nanosecond steady_clock this
  // is at most about 9,223,372,036, so 10,000,000,000 or the int64 maximum yields zero instead of
  // a wrapped or negative duration.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
  if (seconds >= room.count()) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(seconds);
}

}  // namespace

std::chrono::nanoseconds WalkTimeout() {
  return configuredSeconds(Cfg().Limits.WalkTimeout, kDefaultWalkTimeoutSeconds);
}

std::chrono::nanoseconds LookupTimeout() {
  return configuredSeconds(Cfg().Limits.LookupTimeout, kDefaultLookupTimeoutSeconds);
}

void Initialize(const std::string& path) {
  Config& cfg = Cfg();
  // Defaults come first so that keys absent from both the file and the environment keep them.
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
