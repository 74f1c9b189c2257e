#include "platform/backend/extractor/api/http/server.hpp"

#include "platform/backend/extractor/frame/cmd.hpp"
#include "platform/backend/extractor/frame/config.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace extractor::http {

std::shared_ptr<Server> NewServer(std::shared_ptr<tools::http::Engine> engine) {
  const auto& h = frame::Cfg().Http;
  ServerSettings s;
  s.Host = h.Host;
  s.Port = h.Port;
  s.MaxHeaderSize = h.MaxHeaderSize;
  s.ReadTimeout = h.ReadTimeout;
  s.WriteTimeout = h.WriteTimeout;
  return std::make_shared<Server>(std::move(engine), s, tools::logging::GlobalLogger());
}

void StartHttpServer(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator) {
  tools::program::StartHttpServer(
      ctx, group, container, terminator,
      {.hook_order = frame::kStopOrder.http_server,
       .logger = []() -> const tools::logging::Logger& { return tools::logging::GlobalLogger(); },
       .log_with_ctx = true});
}

}  // namespace extractor::http
