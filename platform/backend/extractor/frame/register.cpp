#include "platform/backend/extractor/frame/register.hpp"

#include <fmt/format.h>

#include "platform/backend/extractor/frame/config.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/logging/system-logger/initialize.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"

namespace extractor::frame {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHealthCheckFailed =
    "cmd - registerService HealthCheck failed: please, check back_url";

}  // namespace

void RegisterWithDiscovery(const tools::Context& ctx, tools::lifecycle::Group& group,
                           tools::di::Container& container, tools::lifecycle::Terminator& terminator,
                           Registration registration) {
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

void registerService(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator) {
  Registration r;
  r.discovery_url = [] { return Cfg().Discovery.Url; };
  r.lookup_name = CurrentProgram().name;
  r.make_backoff = [] {
    return tools::NewBackoff(15s, tools::BackoffWithLogger(tools::logging::GlobalLogger()));
  };
  r.backoff_failed_text = "cmd - registerService BackoffRetry failed";
  r.logger = []() -> const tools::logging::Logger& { return tools::logging::GlobalLogger(); };
  r.store_id = &StoreDiscoveryID;
  r.load_id = &LoadDiscoveryID;
  tools::di::Container* c = &container;  // lives until the process ends
  r.after_registered = [c](const tools::Context& task_ctx, std::uint64_t id) -> tools::Status {
    // Dials the broker now; a failure ends the run instead of the process.
    auto conn = c->Get<std::shared_ptr<tools::rabbitmq::Connection>>();
    if (!conn) {
      // The container's own "could not build" prefix says nothing here: the
      // dial error is what the operator needs.
      tools::Error err = conn.error().Cause().value_or(conn.error());
      tools::logging::GlobalLogger().ErrorfWithCtx(task_ctx, "{}", err);
      return std::unexpected(err);
    }
    return tools::logging::InitializeSystemLogger(CurrentProgram().display_name, *conn, id);
  };
  r.hook_name = "serviceRegistry";
  r.hook_order = 1;
  r.hook_bound = 10s;
  RegisterWithDiscovery(ctx, group, container, terminator, std::move(r));
}

}  // namespace extractor::frame
