#include "platform/backend/extractor/questdb-extractor/config/config.hpp"

namespace questdb_extractor::config {

extractor::frame::Program ProgramValues() {
  return extractor::frame::Program{
      .name = "questdb-extractor",
      .display_name = "Questdb-extractor",
      .env_prefix = "zentravela_plugin_questdb",
      .default_config_path = "/etc/zentravela/platform/plugins/questdb-extractor/config.json",
      .log_file = "/tmp/ZENTRAVELA_PLUGIN_QUESTDB.log",
      .system_log_file = "/tmp/ZENTRAVELA_SYSTEM_PLUGIN_QUESTDB.log",
      .port = 6056,
      .back_url = "http://127.0.0.1:6056",
  };
}

}  // namespace questdb_extractor::config
