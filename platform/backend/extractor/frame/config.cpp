/*
 * Holds the process-wide Program and Config as function-local statics, created on first use.
 * Initialize writes the current program's defaults into the record and then loads the file and the
 * environment over them, so SetProgram must run first. DiscoveryID is read and written through
 * atomic_ref so that threads can share the plain field.
 */
#include "platform/backend/extractor/frame/config.hpp"

#include <atomic>

namespace extractor::frame {

namespace {
Program& ProgramSlot() {
  static Program program;
  return program;
}
}  // namespace

const Program& CurrentProgram() {
  return ProgramSlot();
}
void SetProgram(Program program) {
  ProgramSlot() = std::move(program);
}

Config& Cfg() {
  static Config cfg;
  return cfg;
}

void SetDefaults(Config& cfg, const Program& program) {
  cfg.Log.Lvl = 5;
  cfg.Log.LogFile = program.log_file;
  cfg.Log.SystemLogFile = program.system_log_file;
  cfg.Http.Host = "127.0.0.1";
  cfg.Http.Port = program.port;
  cfg.RabbitMQ.User = std::string(kDefaultRabbitMQUser);
  cfg.RabbitMQ.Password = std::string(kDefaultRabbitMQPassword);
  cfg.RabbitMQ.Host = "127.0.0.1";
  cfg.RabbitMQ.Port = "5672";
  cfg.Module.BackUrl = program.back_url;
  cfg.Discovery.Url = "http://127.0.0.1:6011";
}

void Initialize(const std::string& path) {
  const Program& program = CurrentProgram();
  Config& cfg = Cfg();
  SetDefaults(cfg, program);
  // An empty path selects the program's default path; the test expects the defaults to survive
  // when that file does not exist.
  cfg.Init(path.empty() ? program.default_config_path : path, cfg, program.env_prefix);
}

std::uint64_t LoadDiscoveryID() {
  // Every concurrent access to DiscoveryID must go through these two functions, never the field
  // itself.
  return std::atomic_ref<std::uint64_t>(Cfg().DiscoveryID).load();
}
void StoreDiscoveryID(std::uint64_t id) {
  std::atomic_ref<std::uint64_t>(Cfg().DiscoveryID).store(id);
}

}  // namespace extractor::frame
