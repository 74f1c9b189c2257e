#pragma once
// The HTTP server of a program, on its listen settings, and the task that runs
// it until the program shuts it down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/di/di.hpp"
#include "tools/http/router.hpp"
#include "tools/http/server.hpp"
#include "tools/lifecycle/lifecycle.hpp"
#include "tools/logging/logger.hpp"

namespace tools::program {

struct ServerSettings {
  std::string Host = "127.0.0.1";
  std::uint32_t Port = 0;
  std::int64_t MaxHeaderSize = 0;  // MiB; 0 = the server's own default
  std::int64_t ReadTimeout = 0;    // seconds; 0 = none
  std::int64_t WriteTimeout = 0;   // seconds; 0 = none
};

class Server {
 public:
  // logger takes the listen line and the server's own failures (an accept
  // that finds no free descriptor, a worker thread that cannot start); it
  // must outlive the server.
  Server(std::shared_ptr<tools::http::Engine> engine, const ServerSettings& settings,
         const tools::logging::Logger& logger);

  // Serves until shut down, every request's Context deriving from ctx. Always
  // returns an error: the bind failure, or the server-closed result after a
  // graceful shutdown, wrapped as "HttpServer Start ListenAndServe failed".
  tools::Status Start(const tools::Context& ctx);
  // Stops accepting and waits for the requests in flight until ctx ends.
  tools::Status Shutdown(const tools::Context& ctx);

  const std::string& Addr() const { return server_->Addr(); }
  // The bound port once listening (useful with port 0).
  std::uint16_t Port() const { return server_->Port(); }

 private:
  std::uint32_t configuredPort_;
  std::unique_ptr<tools::http::Server> server_;
  const tools::logging::Logger& logger_;
};

// How a program runs its server: the order of its "httpServer" shutdown hook
// (10 seconds), where the task's and the hook's failures are logged, and
// whether those lines carry the task's context (trace fields) or none.
struct ServerTask {
  int hook_order = 0;  // the program's, from its command's stop-order table
  std::function<const tools::logging::Logger&()> logger;
  bool log_with_ctx = true;
};

// Fetches the Server from the container (which builds the router, the handlers
// and their services), runs Start in the group and registers the shutdown hook.
void StartHttpServer(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator,
                     ServerTask task);

}  // namespace tools::program
