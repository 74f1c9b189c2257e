// A small program serving GET /api/health-check through the HTTP server with a
// middleware chain like the extractors' (tracing, a request-log-like
// middleware that reads what a request log reads, recovery), for
// bench/http-health.sh. Not a product program.
//
//   http-bench-server [port] [host] [io_threads]   (port 0 prints the chosen port)

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tools/core/context.hpp"
#include "tools/core/json.hpp"
#include "tools/http/router.hpp"
#include "tools/http/server.hpp"
#include "tools/tracing/tracing.hpp"

namespace {

struct HealthBody {
  std::string Version;
  int Success = 0;
};
inline auto JsonFields(std::type_identity<HealthBody>) {
  return std::tuple{tools::json::Field("version", &HealthBody::Version),
                    tools::json::Field("success", &HealthBody::Success)};
}

std::atomic<std::uint64_t> g_logged{0};

// What a request log reads after the chain, without writing it anywhere.
void RequestLogLike(tools::http::RequestContext& c) {
  auto start = std::chrono::steady_clock::now();
  c.Next();
  auto latency = std::chrono::steady_clock::now() - start;
  std::size_t n = c.ClientIP().size() + c.Method().size() + c.Path().size() +
                  static_cast<std::size_t>(c.StatusCode()) + c.Errors().size() +
                  static_cast<std::size_t>(c.Size()) +
                  static_cast<std::size_t>(latency.count() & 1);
  g_logged.fetch_add(n, std::memory_order_relaxed);
}

std::atomic<bool> g_stop{false};

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  std::string host = argc > 2 ? argv[2] : "127.0.0.1";
  unsigned io_threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
  tools::tracing::InitTracer("http-bench-server", "1.1.0");

  auto engine = tools::http::NewEngine();
  engine->Use(tools::tracing::Middleware("http-bench-server"), RequestLogLike,
              tools::http::Recovery());
  // Registered as the extractors register it: it never blocks.
  engine->GET("/api/health-check", tools::http::kNonBlocking, [](tools::http::RequestContext& c) {
    c.JSON(200, HealthBody{"1.1.0\n", 1});
  });

  auto server =
      tools::http::NewServer(engine, {.host = host, .port = port, .io_threads = io_threads});
  if (auto st = server->Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server->Port()));
  std::fflush(stdout);

  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::thread stopper([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto [ctx, cancel] = tools::Context::Background().WithTimeout(std::chrono::seconds(5));
    // Start returns once the server has stopped, whatever Shutdown says.
    tools::Ignore(server->Shutdown(ctx));
    cancel();
  });
  auto st = server->Start(tools::Context::Background());
  stopper.join();
  return st || st.error().As<tools::http::ServerClosed>() ? 0 : 1;
}
