/*
 * Supplies the program's version text from GetVersion to DefaultSystemLoggerInitWithVersion.
 */
#include "tools/config/version.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace tools::logging {

void DefaultSystemLoggerInit(const std::string& log_file, const std::string& service_name) {
  DefaultSystemLoggerInitWithVersion(log_file, service_name, GetVersion());
}

}  // namespace tools::logging
