/*
 * Drives a real server whose accept step is made to fail with EMFILE on demand, through the Impl's
 * accept_fault hook. It checks three things: the failure is logged as an error about once a second
 * at most, a connection already open keeps being served, and a connection waiting to be accepted
 * is answered once the fault clears. The Impl is built by hand so that the hook can be set before
 * Server takes ownership of it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tools/http/http_test_support.hpp"
#include "tools/http/server_impl.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Out of descriptors, as under a low `ulimit -n`: the failed accept is logged
// (not for every try), the open connections are served on, and the waiting
// connection is accepted once a descriptor comes free.
TEST(HttpServer, OutOfDescriptorsIsLoggedAndServingGoesOn) {
  auto log = std::make_shared<tools::testing::RecordingLogger>();
  auto e = NewEngine();
  e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  ServerConfig cfg;
  cfg.error_log = log;
  auto impl = std::make_unique<Server::Impl>(e, cfg);
  std::atomic<bool> exhausted{false};
  // The hook is consulted for accepts; the atomic lets the test thread switch the fault on and off
  // while the server's thread reads it.
  impl->accept_fault = [&exhausted] {
    return exhausted ? beast::error_code(EMFILE, boost::system::system_category())
                     : beast::error_code();
  };
  Server server(std::move(impl));
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Start(Context::Background()); });
  Client open(server.Port(), 30s);
  ASSERT_TRUE(open.Send(Get("/ok")));
  ASSERT_EQ(open.ReadResponse().body, "ok");

  // From here every accept fails, but the client's connect still succeeds because the kernel
  // completes it before any accept.
  exhausted = true;
  const auto exhausted_at = std::chrono::steady_clock::now();
  Client waiting(server.Port(), 30s);
  ASSERT_TRUE(waiting.Connected());
  ASSERT_TRUE(waiting.Send(Get("/ok")));
  bool logged = false;
  // Polls for up to ten seconds after the fault began for the first log line, since accepts fail
  // on the server's thread, not this one.
  for (auto end = exhausted_at + 10s; !logged && std::chrono::steady_clock::now() < end;) {
    logged = !log->Lines().empty();
    if (!logged) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(logged) << "nothing logged";
  // The connection accepted before the fault is still served while new ones cannot be accepted.
  ASSERT_TRUE(open.Send(Get("/ok")));
  EXPECT_EQ(open.ReadResponse().body, "ok");
  const auto lines = log->Lines();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - exhausted_at)
                           .count();
  // Allows at most one line per whole elapsed second, plus one. For example, after 2.4 s `seconds`
  // is 2, so three lines at most.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 1);
  if (!lines.empty()) {
    EXPECT_EQ(lines.front().message, "http Server accept failed: Too many open files");
    EXPECT_EQ(lines.front().level, logging::Level::kError);
  }

  exhausted = false;
  // With the fault cleared, the connection that waited is accepted and its request, sent earlier,
  // is answered.
  auto r = waiting.ReadResponse();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "ok");

  auto [ctx, cancel] = Context::Background().WithTimeout(10s);
  EXPECT_TRUE(server.Shutdown(ctx));
  serving.join();
}

}  // namespace
}  // namespace tools::http
