#include "platform/backend/service/dependency-service/cmd/cmd.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "platform/backend/extractor/frame/cmd.hpp"
#include "platform/backend/service/dependency-service/api/http/router.hpp"
#include "platform/backend/service/dependency-service/config/config.hpp"
#include "platform/backend/service/dependency-service/docs/docs.hpp"
#include "platform/backend/service/dependency-service/internal/di/di.hpp"
#include "platform/backend/service/dependency-service/internal/logs/logs.hpp"
#include "tools/backoff/backoff.hpp"
#include "tools/config/config.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"

namespace depsvc::cmd {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHealthCheckFailed = "cmd - registerService HealthCheck failed: please, check back_url";

const tools::logging::Logger& Log() { return logs::ServiceLogger(); }

}  // namespace

void Echo(const std::string& format) {
  const std::string text = config::EchoText(format);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void startHttpServer(const tools::Context& ctx, tools::lifecycle::Group& group, tools::di::Container& container,
                     tools::lifecycle::Terminator& terminator) {
  auto server = tools::GetFromDI<std::shared_ptr<http::Server>>(container);
  group.Go([server, ctx]() -> tools::Status {
    auto st = server->Start(ctx);
    if (!st) {
      Log().ErrorfWithCtx(tools::Context::Background(), "{}", st.error());
      return tools::Fail(st.error(), "cmd startHttpServer Start failed");
    }
    return {};
  });
  terminator.Register("httpServer", 1, 10s, [server](const tools::Context& hctx) {
    if (auto st = server->Shutdown(hctx); !st) Log().ErrorfWithCtx(tools::Context::Background(), "{}", st.error());
  });
}

void registerService(const tools::Context& ctx, tools::lifecycle::Group& group, tools::di::Container& container,
                     tools::lifecycle::Terminator& terminator) {
  auto discovery = tools::GetFromDI<std::shared_ptr<tools::discovery_client::Interface>>(container);
  tools::di::Container* c = &container;  // lives until the process ends
  group.Go([ctx, discovery, c]() -> tools::Status {
    const auto& cfg = config::Cfg();
    // Its retry lines go to the back-off's own default logger.
    auto backoff = tools::NewBackoff(15s);
    std::uint64_t id = 0;
    for (;;) {
      auto [ok, registered] = discovery->Register(ctx, cfg.Discovery.Url, tools::discovery_client::RoleModel{});
      if (ok) {
        id = registered;
        break;
      }
      if (auto st = backoff->BackoffRetry(ctx); !st) {
        tools::Error err = st.error().Wrap("registerService");
        Log().ErrorfWithCtx(tools::Context::Background(), "{}", err);
        return tools::Fail(err);
      }
    }
    if (!discovery->HealthCheck(ctx, cfg.Module.Name)) {
      Log().ErrorfWithCtx(tools::Context::Background(), "{}", kHealthCheckFailed);
      return tools::Fail(std::string(kHealthCheckFailed));
    }
    Log().InfofWithCtx(tools::Context::Background(), "service registry success");
    config::StoreDiscoveryID(id);
    if (auto st = logs::InitializeSystemLogger(*c, id); !st) {
      Log().ErrorfWithCtx(tools::Context::Background(), "{}", st.error());
      return st;
    }
    return {};
  });
  terminator.Register("serviceRegistry", 2, 10s, [discovery](const tools::Context& hctx) {
    discovery->Deregister(hctx, config::Cfg().Discovery.Url, config::LoadDiscoveryID());
  });
}

int Run(bool /*force*/) {
  extractor::frame::Extensions ext;
  ext.make_injector = &di::MakeInjector;
  ext.starts = {&startHttpServer, &registerService};
  // Bound once: the terminator's lines keep instanceID 0 after registration.
  ext.terminator_logger = logs::LoadServiceLogger();
  ext.on_wait_failed = [](const tools::Error& err) { logs::LoadServiceLogger()->Fatal(err.Text()); };
  return extractor::frame::Run(ext);
}

int Main(int argc, const char* const* argv) {
  tools::VersionText = std::string(config::kVersionText);
  docs::Register();

  extractor::frame::Args args;
  extractor::frame::ParseOptions options;
  options.run_force_flag = true;
  if (auto rc = extractor::frame::ParseArgs(argc, argv, std::string(config::kServiceName), args, std::cout,
                                            std::cerr, options)) {
    return *rc;
  }
  if (args.Config.empty()) args.Config = std::string(config::kDefaultConfigPath);
  config::Initialize(args.Config);
  // No tracing is set up in this program.
  logs::DefaultSystemLoggerInit();

  if (args.Command == "run") return Run(args.Run.Force);
  if (args.Command == "echo") {
    Echo(args.Echo.Format);
    return 0;
  }
  return 1;
}

}  // namespace depsvc::cmd
