/*
 * These tests build the container with a fake module API and check three things. First, the
 * container builds components lazily and shares them. Second, stopping the server during an
 * in-flight request lets that request finish. Third, an unreachable broker yields a wrapped dial
 * error that does not contain the password. Built is the state shared between each test and the
 * fake API's handlers, which count constructions and hold a request open.
 */
#include "platform/backend/extractor/internal/di/di.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

#include "platform/backend/extractor/api/http/router.hpp"
#include "platform/backend/extractor/api/http/server.hpp"
#include "platform/backend/extractor/api/http/testing/fake_module_api.hpp"
#include "platform/backend/extractor/frame/config.hpp"
#include "platform/backend/extractor/internal/tools/rest-service/rest_service.hpp"
#include "tools/config/version.hpp"
#include "tools/lifecycle/lifecycle.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"

namespace extractor::di {
namespace {

using namespace std::chrono_literals;
using tools::http::RequestContext;
namespace beast = boost::beast;
namespace asio = boost::asio;

// api_handlers counts how many times the ModuleApi constructor runs, and rest_seen keeps the
// rest_service it received.
struct Built {
  std::atomic<int> api_handlers{0};
  std::shared_ptr<rest_service::Service> rest_seen;
  // check-connection holds its request from started until release.
  std::promise<void> started;
  // The test sets release to let the held check-connection request answer.
  std::promise<void> release;
};

// Only ApiHandler is set, so MakeInjector falls back to the default broker group and registers no
// back end or use cases.
ProgramProviders Providers(Built& built) {
  ProgramProviders p;
  p.ApiHandler = [&built](tools::di::Container& c) {
    return c.Provide(
        [&built](std::shared_ptr<rest_service::Service> rest) -> std::shared_ptr<http::ModuleApi> {
          ++built.api_handlers;
          built.rest_seen = rest;
          auto api = std::make_shared<http::testing::FakeModuleApi>();
          api->info = [](RequestContext& c) { c.String(200, "info"); };
          api->check_connection = [&built](RequestContext& c) {
            built.started.set_value();
            built.release.get_future().wait();
            c.String(200, "slow done");
          };
          return api;
        });
  };
  return p;
}

void SetUpProgram() {
  tools::VersionText = "1.1.0\n";
  frame::Program program{"questdb-extractor",
                         "Questdb-extractor",
                         "zentravela_plugin_questdb",
                         "/nonexistent",
                         "/tmp/q.log",
                         "/tmp/qs.log",
                         6056,
                         "http://127.0.0.1:6056"};
  frame::SetProgram(program);
  frame::SetDefaults(frame::Cfg(), program);
  frame::Cfg().Http.Port = 0;  // a free port
}

// Sends one blocking HTTP/1.1 request (version 11) and returns its status code and body. Any
// exception, such as a refused connection, becomes a failed Result.
tools::Result<std::pair<int, std::string>> Get(std::uint16_t port, beast::http::verb verb,
                                               std::string target) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    beast::http::request<beast::http::string_body> req{verb, target, 11};
    req.set(beast::http::field::host, "127.0.0.1");
    // prepare_payload sets Content-Length from the body, which is "{}" for POST and empty
    // otherwise.
    if (verb == beast::http::verb::post) req.body() = "{}";
    req.prepare_payload();
    beast::http::write(sock, req);
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> resp;
    beast::http::read(sock, buf, resp);
    return std::pair{static_cast<int>(resp.result_int()), resp.body()};
  } catch (const std::exception& e) {
    return tools::Fail(e.what());
  }
}

TEST(MakeInjector, BuildsTheServerLazilyWithOneSharedRestService) {
  SetUpProgram();
  Built built;
  auto c = MakeInjector(Providers(built));
  // The counter stays at 0 after registration and moves to 1 on the first fetch of the Server,
  // which proves the construction is lazy.
  EXPECT_EQ(built.api_handlers.load(), 0);  // nothing is built at registration

  auto server = c->Get<std::shared_ptr<http::Server>>();
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ(built.api_handlers.load(), 1);
  auto rest = c->Get<std::shared_ptr<rest_service::Service>>();
  ASSERT_TRUE(rest);
  // The rest_service the container returns is the same one the API constructor received.
  EXPECT_EQ(rest->get(), built.rest_seen.get());
  // A second fetch returns the same Server and does not rebuild the API.
  auto again = c->Get<std::shared_ptr<http::Server>>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), server->get());
  EXPECT_EQ(built.api_handlers.load(), 1);

  auto discovery = c->Get<std::shared_ptr<tools::discovery_client::Interface>>();
  ASSERT_TRUE(discovery) << discovery.error().Text();
}

// The server task and its hook: a termination while a request is in flight
// lets the request finish, then the wait returns without error.
TEST(StartHttpServer, TerminationDuringASlowRequestLetsItFinish) {
  SetUpProgram();
  Built built;
  auto c = MakeInjector(Providers(built));
  auto terminator = tools::lifecycle::Terminator::New(tools::Context::Background());
  auto group = tools::lifecycle::Group::New(terminator->Ctx());
  http::StartHttpServer(group->Ctx(), *group, *c, *terminator);
  auto server = *c->Get<std::shared_ptr<http::Server>>();
  // The configured port is 0, so Port() stays 0 until the server is listening. The loop polls for
  // up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && server->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(server->Port(), 0);

  auto health = Get(server->Port(), beast::http::verb::get, "/api/health-check");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->second, "{\"version\":\"1.1.0\\n\",\"success\":1}");

  auto slow = std::async(std::launch::async, [&] {
    return Get(server->Port(), beast::http::verb::post, "/api/v1/check-connection");
  });
  // Waiting for started guarantees that the termination below happens while the handler is holding
  // the request.
  built.started.get_future().wait();
  terminator->Terminate();
  // The wait runs on its own thread with a 30 s limit. If it is still pending 300 ms later, the
  // shutdown hook is blocked on the in-flight request.
  auto waited = std::async(std::launch::async, [&] { return terminator->Wait(group->Ctx(), 30s); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);  // the hook waits for the request
  built.release.set_value();
  auto resp = slow.get();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->first, 200);
  EXPECT_EQ(resp->second, "slow done");
  auto st = waited.get();
  EXPECT_TRUE(st) << st.error().Text();
  // The server task ended with the closed error, which ends only the run context.
  auto err = group->Wait();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(),
            "cmd startHttpServer Start failed: HttpServer Start ListenAndServe failed: http: "
            "Server closed");
}

TEST(ProvideRabbit, ABrokerThatCannotBeDialledGivesTheDoublyWrappedError) {
  SetUpProgram();
  asio::io_context io;
  std::uint16_t closed;
  {
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  frame::Cfg().RabbitMQ = {"u", "secret-pw", "127.0.0.1", std::to_string(closed), ""};
  Built built;
  auto c = MakeInjector(Providers(built));
  auto conn = c->Get<std::shared_ptr<tools::rabbitmq::Connection>>();
  ASSERT_FALSE(conn);
  // The error from fetching starts with the prefix that provideRabbit adds.
  EXPECT_NE(conn.error().Text().find(
                "di - provideRabbit Dial failed: di provideRabbit Dial failed: amqp: dial "),
            std::string::npos)
      << conn.error().Text();
  // The configured password must not appear anywhere in the error text.
  EXPECT_EQ(conn.error().Text().find("secret-pw"), std::string::npos);
}

}  // namespace
}  // namespace extractor::di
