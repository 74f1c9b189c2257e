/*
 * Sets the dependency service up on the shared program frame. Main parses the arguments, loads the
 * configuration and the default system logger, then dispatches to run or echo. Run gives the frame
 * the injector factory and two start tasks: the HTTP server and the discovery registration. Each
 * task adds a shutdown hook ranked by kStopOrder, so the server stops before the registration is
 * withdrawn. Once registered, the container is used to set up the system logger under the assigned
 * identifier.
 */
#include "platform/backend/service/dependency-service/cmd/cmd.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "platform/backend/service/dependency-service/api/http/router.hpp"
#include "platform/backend/service/dependency-service/config/config.hpp"
#include "platform/backend/service/dependency-service/docs/docs.hpp"
#include "platform/backend/service/dependency-service/internal/di/di.hpp"
#include "platform/backend/service/dependency-service/internal/logs/logs.hpp"
#include "tools/backoff/backoff.hpp"
#include "tools/config/version.hpp"
#include "tools/logging/console.hpp"
#include "tools/program/http-server/server.hpp"
#include "tools/program/registration/registration.hpp"
#include "tools/program/run/run.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"

namespace depsvc::cmd {

using namespace std::chrono_literals;

namespace {

const tools::logging::Logger& Log() {
  return logs::ServiceLogger();
}

// The order in which the shutdown hooks run, ascending: the server stops
// taking requests before the registration is withdrawn.
struct StopOrder {
  int http_server;
  int service_registry;
};
// Hooks run in ascending order, so 1 runs before 2; swapping the values would withdraw the
// registration while the server still takes requests.
constexpr StopOrder kStopOrder{.http_server = 1, .service_registry = 2};

}  // namespace

int Echo(const std::string& format) {
  return tools::program::PrintEcho(std::string(config::kServiceName), config::EchoText(format));
}

void startHttpServer(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator) {
  tools::program::StartHttpServer(
      ctx, group, container, terminator,
      {.hook_order = kStopOrder.http_server, .logger = &Log, .log_with_ctx = false});
}

void registerService(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator) {
  tools::program::Registration r;
  // A lambda, so the URL is read from the configuration when the frame calls it rather than copied
  // here.
  r.discovery_url = [] { return config::Cfg().Discovery.Url; };
  r.lookup_name = config::Cfg().Module.Name;
  // Its retry lines go to the back-off's own default logger.
  r.make_backoff = [] { return tools::NewBackoff(15s); };
  r.backoff_failed_text = "registerService";
  r.log_backoff_failure = true;
  r.logger = []() -> const tools::logging::Logger& { return Log(); };
  r.log_with_run_ctx = false;
  r.store_id = &config::StoreDiscoveryID;
  r.load_id = &config::LoadDiscoveryID;
  tools::di::Container* c = &container;  // lives until the process ends
  // A failed logger set-up is logged on a background context and returned as the task's status;
  // the tests show the program then exits with status 1.
  r.after_registered = [c](const tools::Context&, std::uint64_t id) -> tools::Status {
    if (auto st = logs::InitializeSystemLogger(*c, id); !st) {
      Log().ErrorfWithCtx(tools::Context::Background(), "{}", st.error());
      return st;
    }
    return {};
  };
  r.hook_name = "serviceRegistry";
  r.hook_order = kStopOrder.service_registry;
  // The deregistration hook gets at most 10 seconds.
  r.hook_bound = 10s;
  tools::program::RegisterWithDiscovery(ctx, group, container, terminator, std::move(r));
}

int Run(bool /*force*/) {
  tools::program::Extensions ext;
  ext.make_injector = &di::MakeInjector;
  ext.starts = {&startHttpServer, &registerService};
  // Bound once: the terminator's lines keep instanceID 0 after registration.
  ext.terminator_logger = logs::LoadServiceLogger();
  // This loads the service logger when the wait fails, unlike terminator_logger, which was fixed
  // before registration.
  ext.on_wait_failed = [](const tools::Error& err) {
    logs::LoadServiceLogger()->Fatal(err.Text());
  };
  return tools::program::Run(ext);
}

int Main(int argc, const char* const* argv) {
  tools::logging::IgnoreWriteSignals();
  tools::VersionText = std::string(config::kVersionText);
  docs::Register();

  tools::program::Args args;
  tools::program::ParseOptions options;
  options.run_force_flag = true;
  // A returned value means parsing has settled the exit status, so nothing below runs.
  if (auto rc = tools::program::ParseArgs(argc, argv, std::string(config::kServiceName), args,
                                          std::cout, std::cerr, options)) {
    return *rc;
  }
  // An empty --config falls back to kDefaultConfigPath.
  if (args.Config.empty()) args.Config = std::string(config::kDefaultConfigPath);
  config::Initialize(args.Config);
  // No tracing is set up in this program.
  logs::DefaultSystemLoggerInit();

  if (args.Command == "run") return Run(args.Run.Force);
  if (args.Command == "echo") return Echo(args.Echo.Format);
  // Any other command ends with status 1.
  return 1;
}

}  // namespace depsvc::cmd
