#include "platform/backend/extractor/api/http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/backend/extractor/frame/config.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace extractor::http {

namespace {

tools::http::ServerConfig ToConfig(const ServerSettings& s) {
  tools::http::ServerConfig cfg;
  cfg.host = s.Host;
  // A port past the range never reaches the listener (Start refuses it);
  // bounding it keeps the conversion exact.
  cfg.port = static_cast<int>(std::min<std::uint32_t>(s.Port, 65536));
  cfg.read_timeout = std::chrono::seconds(std::max<std::int64_t>(0, s.ReadTimeout));
  cfg.write_timeout = std::chrono::seconds(std::max<std::int64_t>(0, s.WriteTimeout));
  // Header limits of 4 GiB and more are all the same to the parser; bounding
  // the MiB value keeps its conversion to bytes from overflowing.
  cfg.max_header_size_mib = std::clamp<std::int64_t>(s.MaxHeaderSize, 0, 4096);
  return cfg;
}

}  // namespace

Server::Server(std::shared_ptr<tools::http::Engine> engine, const ServerSettings& settings,
               const tools::logging::Logger& logger)
    : configuredPort_(settings.Port),
      server_(tools::http::NewServer(std::move(engine), ToConfig(settings))),
      logger_(logger) {}

tools::Status Server::Start(const tools::Context& ctx) {
  if (configuredPort_ > 65535) {
    return tools::Fail(
        tools::Error(fmt::format("http.port {} out of range 0-65535", configuredPort_)),
        "HttpServer Start ListenAndServe failed");
  }
  logger_.InfofWithCtx(ctx, "HTTP server listening on {}", server_->Addr());
  auto st = server_->Start(ctx);
  if (!st) return tools::Fail(st.error(), "HttpServer Start ListenAndServe failed");
  return tools::Fail(tools::Error(std::string(tools::http::kServerClosedText)),
                     "HttpServer Start ListenAndServe failed");
}

tools::Status Server::Shutdown(const tools::Context& ctx) {
  return server_->Shutdown(ctx);
}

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
  auto server = tools::GetFromDI<std::shared_ptr<Server>>(container);
  group.Go([server, ctx]() -> tools::Status {
    auto st = server->Start(ctx);
    if (!st) {
      tools::logging::GlobalLogger().ErrorfWithCtx(ctx, "{}", st.error());
      return tools::Fail(st.error(), "cmd startHttpServer Start failed");
    }
    return {};
  });
  terminator.Register("httpServer", 2, std::chrono::seconds(10),
                      [server](const tools::Context& hctx) {
                        if (auto st = server->Shutdown(hctx); !st)
                          tools::logging::GlobalLogger().ErrorfWithCtx(hctx, "{}", st.error());
                      });
}

}  // namespace extractor::http
