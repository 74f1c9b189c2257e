#include "tools/program/http-server/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tools::program {

namespace {

tools::http::ServerConfig ToConfig(const ServerSettings& s, const tools::logging::Logger& logger) {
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
  // The server's own failures (no descriptor for an accept, no thread for a
  // worker) belong where the operator reads its other lines: the log file and
  // the broker, not standard error alone. The logger outlives the server.
  cfg.error_log = tools::logging::NonOwning(logger);
  return cfg;
}

}  // namespace

Server::Server(std::shared_ptr<tools::http::Engine> engine, const ServerSettings& settings,
               const tools::logging::Logger& logger)
    : configuredPort_(settings.Port),
      server_(tools::http::NewServer(std::move(engine), ToConfig(settings, logger))),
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

void StartHttpServer(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator,
                     ServerTask task) {
  auto server = tools::GetFromDI<std::shared_ptr<Server>>(container);
  auto t = std::make_shared<const ServerTask>(std::move(task));
  group.Go([server, ctx, t]() -> tools::Status {
    auto st = server->Start(ctx);
    if (!st) {
      t->logger().ErrorfWithCtx(t->log_with_ctx ? ctx : tools::Context::Background(), "{}",
                                st.error());
      // The text keeps the name of the command function that first wrote it.
      return tools::Fail(st.error(), "cmd startHttpServer Start failed");
    }
    return {};
  });
  terminator.Register("httpServer", t->hook_order, std::chrono::seconds(10),
                      [server, t](const tools::Context& hctx) {
                        if (auto st = server->Shutdown(hctx); !st)
                          t->logger().ErrorfWithCtx(
                              t->log_with_ctx ? hctx : tools::Context::Background(), "{}",
                              st.error());
                      });
}

}  // namespace tools::program
