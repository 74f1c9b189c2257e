#include "tools/program/registration/registration.hpp"

#include <fmt/format.h>

#include "tools/remote/discovery-client/discovery_client.hpp"

namespace tools::program {

namespace {

// The error texts of the registration and of the server task keep the names
// of the command functions that first wrote them ("cmd - registerService",
// "cmd startHttpServer"): operators search the logs for them as they are.
constexpr std::string_view kHealthCheckFailed =
    "cmd - registerService HealthCheck failed: please, check back_url";

}  // namespace

void RegisterWithDiscovery(const tools::Context& ctx, tools::lifecycle::Group& group,
                           tools::di::Container& container,
                           tools::lifecycle::Terminator& terminator, Registration registration) {
  auto discovery = tools::GetFromDI<std::shared_ptr<tools::discovery_client::Interface>>(container);
  auto reg = std::make_shared<const Registration>(std::move(registration));

  group.Go([ctx, discovery, reg]() -> tools::Status {
    const tools::Context log_ctx = reg->log_with_run_ctx ? ctx : tools::Context::Background();
    const tools::logging::Logger& log = reg->logger();
    auto backoff = reg->make_backoff();
    std::uint64_t id = 0;
    for (;;) {
      auto [ok, registered] =
          discovery->Register(ctx, reg->discovery_url(), tools::discovery_client::RoleModel{});
      if (ok) {
        id = registered;
        break;
      }
      if (auto st = backoff->BackoffRetry(ctx); !st) {
        tools::Error err = st.error().Wrap(reg->backoff_failed_text);
        if (reg->log_backoff_failure) log.ErrorfWithCtx(log_ctx, "{}", err);
        return tools::Fail(err);
      }
    }
    // A failed look-up drops the identifier: the hook then withdraws id 0.
    if (!discovery->HealthCheck(ctx, reg->lookup_name)) {
      log.ErrorfWithCtx(log_ctx, "{}", kHealthCheckFailed);
      return tools::Fail(std::string(kHealthCheckFailed));
    }
    log.InfofWithCtx(log_ctx, "service registry success");
    reg->store_id(id);
    return reg->after_registered(ctx, id);
  });

  terminator.Register(reg->hook_name, reg->hook_order, reg->hook_bound,
                      [discovery, reg](const tools::Context& hctx) {
                        discovery->Deregister(hctx, reg->discovery_url(), reg->load_id());
                      });
}

}  // namespace tools::program
