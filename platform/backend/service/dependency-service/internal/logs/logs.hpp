#pragma once
// The dependency service's logging set-up. The program logs through its own
// variable ServiceLogger (service fields, instanceID); the toolkit's
// GlobalLogger stays the bare entry the library made, and both write through
// the one shared base logger and so reach the same sinks.

#include <cstdint>
#include <memory>
#include <string>

#include "tools/core/error.hpp"
#include "tools/di/di.hpp"
#include "tools/logging/logger.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace depsvc::logs {

// The value of ServiceLogger now; before DefaultSystemLoggerInit the bare
// global entry (no sinks yet, so its lines go nowhere).
std::shared_ptr<const tools::logging::SystemLogger> LoadServiceLogger();
void StoreServiceLogger(tools::logging::SystemLogger logger);

// ServiceLogger as components hold it: every line goes through the value
// stored at that moment.
const tools::logging::Logger& ServiceLogger();

// Creates the directory part of path with its parents (permission bits 0775).
tools::Status makeLogDir(const std::string& path);

// Start-up: file sink on log.path, then the console sink; ServiceLogger with
// instanceID 0.
void DefaultSystemLoggerInit();

// After registration: adds the broker sink that the container builds (the
// broker is dialled now) and stores ServiceLogger under the registration
// identifier. When the sink cannot be had the container's error comes back
// and the logging stays as it was.
tools::Status InitializeSystemLogger(tools::di::Container& container, std::uint64_t id);

}  // namespace depsvc::logs
