/*
 * Supplies the druid-extractor's name, environment prefix, config path, log files, HTTP port and
 * back URL to the shared extractor frame.
 */
#include "platform/backend/extractor/druid-extractor/config/config.hpp"

namespace druid_extractor::config {

extractor::frame::Program ProgramValues() {
  // config_test expects port 6057 and this back URL in the echoed settings, so change them
  // together.
  return extractor::frame::Program{
      .name = "druid-extractor",
      .display_name = "Druid-extractor",
      .env_prefix = "zentravela_plugin_druid",
      .default_config_path = "/etc/zentravela/platform/plugins/druid-extractor/config.json",
      .log_file = "/tmp/ZENTRAVELA_PLUGIN_DRUID.log",
      .system_log_file = "/tmp/ZENTRAVELA_SYSTEM_PLUGIN_DRUID.log",
      .port = 6057,
      .back_url = "http://127.0.0.1:6057",
  };
}

}  // namespace druid_extractor::config
