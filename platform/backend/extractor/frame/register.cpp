#include "platform/backend/extractor/frame/register.hpp"

#include "platform/backend/extractor/frame/cmd.hpp"
#include "platform/backend/extractor/frame/config.hpp"
#include "tools/logging/system-logger/initialize.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"

namespace extractor::frame {

using namespace std::chrono_literals;

void registerService(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator) {
  tools::program::Registration r;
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
  r.hook_order = kStopOrder.service_registry;
  r.hook_bound = 10s;
  tools::program::RegisterWithDiscovery(ctx, group, container, terminator, std::move(r));
}

}  // namespace extractor::frame
