// Whole-program tests: the built dependency-service binary with environment
// overrides, talking to fake platform services on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/testing/amqp_testing.hpp"
#include "tools/testing/fake-http/fake_http.hpp"
#include "tools/testing/program/program_test_support.hpp"

namespace depsvc::cmd {
namespace {

namespace ft = tools::testing;
using ft::kProgramWait;
using namespace std::chrono_literals;
using tools::testing::FakeHttpServer;

std::string Binary() {
  return ft::BinDir() + "/dependency-service";
}

// Named so a leftover directory shows which test made it.
struct TempDir : ft::TempDir {
  TempDir() : ft::TempDir("depsvc-cmd") {}
};

using ft::HttpGet;

bool WaitHealthy(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (HttpGet(port, "/api/health-check").first == 200) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::map<std::string, std::string> BaseEnv(const TempDir& dir, std::uint16_t port,
                                           const std::string& discovery, ft::HeldPorts& ports) {
  return {{"PATH", "/usr/bin:/bin"},
          {"ZENTRAVELA_DEPENDENCY_SERVICE_HTTP_PORT", std::to_string(port)},
          {"ZENTRAVELA_DEPENDENCY_SERVICE_LOG_PATH",
           (dir.path() / "logs" / "nested" / "dep.log").string()},
          {"ZENTRAVELA_DEPENDENCY_SERVICE_DISCOVERY_URL", discovery},
          // Nothing listens there: the broker sink cannot be set up.
          {"ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_PORT", std::to_string(ports.Take())}};
}

const std::string kHeader =
    ft::EchoHeader("ZENTRAVELA_DEPENDENCY_SERVICE",
                   "/etc/zentravela/platform/service/dependency-service/config.json");

const std::string kJson = ft::EchoJsonStart(6012) + R"(    "limits": {
        "lookup_timeout": 10,
        "walk_timeout": 60
    },
    "log": {
        "lvl": 5,
        "path": "/tmp/platform/dependency-service.log"
    },
    "module": {
        "back_url": "http://127.0.0.1:6012",
        "name": "dependency-service",
        "token": "***"
    },
    "pprof": {
        "enabled": false
    },
    "rabbit_mq": {
        "host": "127.0.0.1",
        "password": "***",
        "port": "5672",
        "user": "tmzqa",
        "vhost": ""
    }
}
)";

TEST(Echo, JsonDefaults) {
  TempDir dir;
  auto o = ft::RunProgram(
      Binary(), {"echo", "--format", "json", "--config", (dir.path() / "none.json").string()},
      {{"PATH", "/usr/bin:/bin"}}, dir.path());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kHeader + kJson);
}

TEST(Echo, EnvBeatsFileBeatsDefaults) {
  TempDir dir;
  const auto file = dir.path() / "config.json";
  std::ofstream(file)
      << R"({"module": {"name": "from-file", "token": "t0ken"}, "http": {"port": 7001},
                            "rabbit_mq": {"password": "s3cret"}})";
  auto o = ft::RunProgram(Binary(), {"echo", "--format", "env", "--config", file.string()},
                          {{"PATH", "/usr/bin:/bin"},
                           {"ZENTRAVELA_DEPENDENCY_SERVICE_HTTP_PORT", "7002"},
                           {"ZENTRAVELA_DEPENDENCY_SERVICE_PPROF_ENABLED", "true"}},
                          dir.path());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with(kHeader)) << o.out;
  for (const char* line :
       {"ZENTRAVELA_DEPENDENCY_SERVICE_HTTP_PORT=7002\n",
        "ZENTRAVELA_DEPENDENCY_SERVICE_MODULE_NAME=from-file\n",
        "ZENTRAVELA_DEPENDENCY_SERVICE_PPROF_ENABLED=true\n",
        "ZENTRAVELA_DEPENDENCY_SERVICE_LOG_PATH=/tmp/platform/dependency-service.log\n",
        "ZENTRAVELA_DEPENDENCY_SERVICE_MODULE_TOKEN=***\n",
        "ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_PASSWORD=***\n"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
  }
  EXPECT_EQ(o.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(o.out.find("t0ken"), std::string::npos);
}

TEST(CommandLine, UnknownCommandFails) {
  TempDir dir;
  auto o = ft::RunProgram(Binary(), {"serve"}, {{"PATH", "/usr/bin:/bin"}}, dir.path());
  EXPECT_EQ(o.status, 1);
}

TEST(Run, ServesWhileRegistrationRetriesAndStopsOnSigterm) {
  TempDir dir;
  auto discovery = FakeHttpServer::Start();
  discovery->Route("POST", "/api/v1/discovery", {.status = 500});
  discovery->Route("DELETE", "/api/v1/discovery/0", {.status = 200});
  ft::HeldPorts ports;
  const auto port = ports.Take();
  auto env = BaseEnv(dir, port, discovery->BaseUrl(), ports);
  ft::Process p(Binary(), {"run", "--force"}, env, dir.path());
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(WaitHealthy(port, kProgramWait)) << p.Stdout() << p.Stderr();

  auto [status, body] = HttpGet(port, "/api/health-check");
  EXPECT_EQ(body, R"({"version":"1.1.0\n","success":1})");
  // No credentials: turned away without asking anybody.
  EXPECT_EQ(HttpGet(port, "/api/v1/entity/widget/deleted/5/dependencies").first, 401);
  for (const auto& r : discovery->Requests()) EXPECT_NE(r.path, "/api/v1/discovery/manager");
  EXPECT_EQ(HttpGet(port, "/debug/pprof/cmdline").first, 404);

  ASSERT_TRUE(discovery->WaitForRequests(1, kProgramWait));
  p.Signal(SIGTERM);
  // At once; the bound leaves room for a busy machine and the sanitizers'
  // checks at exit.
  auto exit = p.WaitExit(kProgramWait);
  ASSERT_TRUE(exit.has_value()) << "still running a minute after SIGTERM";
  EXPECT_EQ(*exit, 0) << p.Stdout() << p.Stderr();

  // The server stopped first, then the deregistration of identifier 0 went out.
  bool deregistered = false;
  for (const auto& r : discovery->Requests())
    deregistered = deregistered || (r.method == "DELETE" && r.path == "/api/v1/discovery/0");
  EXPECT_TRUE(deregistered);
  const std::string out = p.Stdout();
  auto stopped = out.find(R"(for component: \"httpServer\" (order: 1))");
  auto deregisteredLine = out.find(R"(for component: \"serviceRegistry\" (order: 2))");
  ASSERT_NE(stopped, std::string::npos) << out;
  ASSERT_NE(deregisteredLine, std::string::npos) << out;
  EXPECT_LT(stopped, deregisteredLine);

  // The log directory was made, and the file holds the service's lines.
  const std::string log = ft::ReadAll(dir.path() / "logs" / "nested" / "dep.log");
  EXPECT_NE(log.find("HTTP server listening on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("serviceName=dependency-service"), std::string::npos);
  EXPECT_NE(log.find("instanceID=0"), std::string::npos);
  // Request-log lines carry no service fields.
  auto reqLine = log.find("Path=/api/v1/entity/widget/deleted/5/dependencies");
  ASSERT_NE(reqLine, std::string::npos);
  std::string line = log.substr(reqLine, log.find('\n', reqLine) - reqLine);
  EXPECT_EQ(line.find("serviceName="), std::string::npos) << line;
  EXPECT_NE(line.find("traceId=00000000000000000000000000000000"), std::string::npos) << line;
}

TEST(Run, ProfilingRoutesWhenEnabled) {
  TempDir dir;
  auto discovery = FakeHttpServer::Start();
  discovery->Route("POST", "/api/v1/discovery", {.status = 500});
  ft::HeldPorts ports;
  const auto port = ports.Take();
  auto env = BaseEnv(dir, port, discovery->BaseUrl(), ports);
  env["ZENTRAVELA_DEPENDENCY_SERVICE_PPROF_ENABLED"] = "true";
  ft::Process p(Binary(), {"run"}, env, dir.path());
  ASSERT_TRUE(WaitHealthy(port, kProgramWait)) << p.Stdout() << p.Stderr();
  auto [status, body] = HttpGet(port, "/debug/pprof/cmdline");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("dependency-service"), std::string::npos);
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitExit(kProgramWait).has_value());
  // Profiling routes bypass the request log.
  EXPECT_EQ(p.Stdout().find("Path=/debug/pprof/cmdline"), std::string::npos);
}

TEST(Run, FailedLookUpShutsTheProgramDown) {
  TempDir dir;
  auto discovery = FakeHttpServer::Start();
  discovery->Route("POST", "/api/v1/discovery", {.status = 200, .body = R"({"uuid":77})"});
  discovery->Route("GET", "/api/v1/discovery/dep-under-test", {.status = 404});
  discovery->Route("DELETE", "/api/v1/discovery/0", {.status = 200});
  ft::HeldPorts ports;
  const auto port = ports.Take();
  auto env = BaseEnv(dir, port, discovery->BaseUrl(), ports);
  env["ZENTRAVELA_DEPENDENCY_SERVICE_MODULE_NAME"] = "dep-under-test";
  ft::Process p(Binary(), {"run"}, env, dir.path());
  auto exit = p.WaitExit(kProgramWait);
  ASSERT_TRUE(exit.has_value()) << p.Stdout();
  // A failed task ends the run; the frame reports it in the exit status.
  EXPECT_EQ(*exit, 1);
  EXPECT_NE(p.Stdout().find("logLevel=error message=\"cmd - registerService HealthCheck failed: "
                            "please, check back_url\""),
            std::string::npos)
      << p.Stdout();
  std::vector<std::string> seen;
  for (const auto& r : discovery->Requests()) seen.push_back(r.method + " " + r.path);
  std::vector<std::string> want = {"POST /api/v1/discovery", "GET /api/v1/discovery/dep-under-test",
                                   "DELETE /api/v1/discovery/0"};
  EXPECT_EQ(seen, want);
  // The registration carries module.name as both names and type "service".
  auto reg = discovery->Requests().at(0).body;
  EXPECT_NE(
      reg.find(
          R"("front_url":"","back_url":"http://127.0.0.1:6012","version":"1.1.0\n","name":"dep-under-test","display_name":"dep-under-test","type":"service")"),
      std::string::npos)
      << reg;
}

TEST(Run, UnreachableBrokerAfterRegistrationShutsDownInOrder) {
  TempDir dir;
  auto discovery = FakeHttpServer::Start();
  discovery->Route("POST", "/api/v1/discovery", {.status = 200, .body = R"({"uuid":77})"});
  discovery->Route("GET", "/api/v1/discovery/dependency-service",
                   {.status = 200, .body = R"({"id":77,"name":"dependency-service"})"});
  discovery->Route("DELETE", "/api/v1/discovery/77", {.status = 200});
  ft::HeldPorts ports;
  const auto port = ports.Take();
  ft::Process p(Binary(), {"run"}, BaseEnv(dir, port, discovery->BaseUrl(), ports), dir.path());
  auto exit = p.WaitExit(kProgramWait);
  ASSERT_TRUE(exit.has_value()) << p.Stdout();
  // Stopped as a failure, so that a supervisor starts it again.
  EXPECT_EQ(*exit, 1);
  const std::string out = p.Stdout();
  EXPECT_NE(out.find("message=\"service registry success\""), std::string::npos) << out;
  EXPECT_NE(out.find("message=\"Fail to initialize rabbitmq, error: di provideRabbit Dial failed"),
            std::string::npos)
      << out;
  bool deregistered = false;
  for (const auto& r : discovery->Requests())
    deregistered = deregistered || (r.method == "DELETE" && r.path == "/api/v1/discovery/77");
  EXPECT_TRUE(deregistered);
}

// With the broker up, lines reach the log exchange after registration, in
// the broker's own line form, and the console still gets each line once.
TEST(Run, AfterRegistrationLinesGoToTheBroker) {
  auto shared_broker = tools::rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(shared_broker.has_value()) << tools::rabbitmq::testing::kMissingBroker;
  // A virtual host of our own: other programs ship under the same fixed routing key.
  auto vhost = tools::rabbitmq::testing::PrivateVhost::Make(*shared_broker, "depsvc");
  ASSERT_TRUE(vhost) << vhost.error().Text();
  const auto* broker = &(*vhost)->Env();
  auto ctx = tools::Context::Background();
  auto tap =
      tools::rabbitmq::testing::TapTopicExchange(*broker, "logstash", "logstash.manager.system");
  ASSERT_TRUE(tap) << tap.error().Text();
  auto& stream = tap->stream;

  TempDir dir;
  auto discovery = FakeHttpServer::Start();
  discovery->Route("POST", "/api/v1/discovery", {.status = 200, .body = R"({"uuid":77})"});
  discovery->Route("GET", "/api/v1/discovery/dependency-service",
                   {.status = 200, .body = R"({"id":77,"name":"dependency-service"})"});
  discovery->Route("DELETE", "/api/v1/discovery/77", {.status = 200});
  ft::HeldPorts ports;
  const auto port = ports.Take();
  auto env = BaseEnv(dir, port, discovery->BaseUrl(), ports);
  env["ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_HOST"] = broker->host;
  env["ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_PORT"] = std::to_string(broker->port);
  env["ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_USER"] = broker->user;
  env["ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_PASSWORD"] = broker->password;
  env["ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_VHOST"] = broker->vhost;
  ft::Process p(Binary(), {"run"}, env, dir.path());
  ASSERT_TRUE(WaitHealthy(port, kProgramWait)) << p.Stdout() << p.Stderr();
  ASSERT_TRUE(discovery->WaitForRequests(2, kProgramWait));
  // The broker sink is in place once the registration task has finished.
  auto until = std::chrono::steady_clock::now() + 5s;
  std::string body;
  while (std::chrono::steady_clock::now() < until && body.empty()) {
    HttpGet(port, "/api/v1/entity/widget/deleted/5/dependencies");
    auto [wctx, cancel] = ctx.WithTimeout(200ms);
    while (auto d = stream->Receive(wctx)) {
      if (d->Message.Body.find("Path=/api/v1/entity/widget/deleted/5/dependencies") !=
          std::string::npos) {
        body = d->Message.Body;
        EXPECT_EQ(d->RoutingKey, "logstash.manager.system");
        break;
      }
    }
    cancel();
  }
  ASSERT_FALSE(body.empty()) << p.Stdout() << p.Stderr();
  EXPECT_TRUE(body.starts_with("time=\"")) << body;
  EXPECT_NE(body.find("\" level=info msg=\" server request | "), std::string::npos) << body;
  EXPECT_NE(body.find(" Datetime="), std::string::npos) << body;
  EXPECT_NE(body.find(" traceId=00000000000000000000000000000000\n"), std::string::npos) << body;
  // Its Datetime is that of the same line on the console, which has it once.
  auto dt = body.substr(body.find(" Datetime=") + 10, 13);
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitExit(kProgramWait).has_value());
  const std::string out = p.Stdout();
  auto first = out.find("Datetime=" + dt);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Datetime=" + dt, first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("message=\"service registry success\" Datetime="), std::string::npos);
  // Lines of ServiceLogger after registration carry the identifier.
  EXPECT_NE(out.find("instanceID=77"), std::string::npos) << out;
  // Clean-up once every check is done: a close that fails changes nothing.
  tools::Ignore(tap->connection->Close(ctx));
}

// The program registered under id, shipping its lines to a virtual host of
// the test's own through a proxy that the test cuts or mutes; started once a
// request line of kShippedPath reaches the exchange.
constexpr std::string_view kShippedPath = "/api/v1/entity/widget/deleted/5/dependencies";

struct ShippingProgram {
  std::unique_ptr<tools::rabbitmq::testing::PrivateVhost> vhost;
  std::optional<tools::rabbitmq::testing::ExchangeTap> tap;
  std::unique_ptr<tools::rabbitmq::testing::TcpProxy> proxy;
  std::unique_ptr<FakeHttpServer> discovery = FakeHttpServer::Start();
  TempDir dir;
  ft::HeldPorts ports;
  std::uint16_t port = ports.Take();
  std::unique_ptr<ft::Process> p;

  ~ShippingProgram() {
    if (tap) tools::Ignore(tap->connection->Close(tools::Context::Background()));  // clean-up
  }
};

void StartShipping(ShippingProgram& s, int id, const std::string& vhost_prefix,
                   ft::Console console = ft::Console::kFiles) {
  auto shared_broker = tools::rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(shared_broker.has_value()) << tools::rabbitmq::testing::kMissingBroker;
  auto vhost = tools::rabbitmq::testing::PrivateVhost::Make(*shared_broker, vhost_prefix);
  ASSERT_TRUE(vhost) << vhost.error().Text();
  s.vhost = std::move(*vhost);
  const auto& broker = s.vhost->Env();
  auto tap =
      tools::rabbitmq::testing::TapTopicExchange(broker, "logstash", "logstash.manager.system");
  ASSERT_TRUE(tap) << tap.error().Text();
  s.tap = std::move(*tap);
  s.proxy = std::make_unique<tools::rabbitmq::testing::TcpProxy>(broker.host, broker.port);

  const std::string ids = std::to_string(id);
  s.discovery->Route("POST", "/api/v1/discovery",
                     {.status = 200, .body = R"({"uuid":)" + ids + "}"});
  s.discovery->Route(
      "GET", "/api/v1/discovery/dependency-service",
      {.status = 200, .body = R"({"id":)" + ids + R"(,"name":"dependency-service"})"});
  s.discovery->Route("DELETE", "/api/v1/discovery/" + ids, {.status = 200});
  auto env = BaseEnv(s.dir, s.port, s.discovery->BaseUrl(), s.ports);
  env["ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_HOST"] = "127.0.0.1";
  env["ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_PORT"] = std::to_string(s.proxy->Port());
  env["ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_USER"] = broker.user;
  env["ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_PASSWORD"] = broker.password;
  env["ZENTRAVELA_DEPENDENCY_SERVICE_RABBIT_MQ_VHOST"] = broker.vhost;
  s.p = std::make_unique<ft::Process>(Binary(), std::vector<std::string>{"run"}, env, s.dir.path(),
                                      console);
  ASSERT_TRUE(WaitHealthy(s.port, kProgramWait)) << s.p->Stdout() << s.p->Stderr();
  bool shipping = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !shipping && std::chrono::steady_clock::now() < until;) {
    HttpGet(s.port, std::string(kShippedPath));
    auto [wctx, cancel] = tools::Context::Background().WithTimeout(200ms);
    shipping = s.tap->stream->Receive(wctx).has_value();
    cancel();
  }
  ASSERT_TRUE(shipping) << s.p->Stdout() << s.p->Stderr();
}

// A console whose reader has gone (`dependency-service run | head`) costs the
// console its lines, not the process: the program serves and ships its lines
// to the file and the broker, tells the console's failure once on standard
// error, and a SIGTERM stops it in order, deregistered, with status 0.
TEST(Run, ConsoleWhoseReaderHasGoneCostsOnlyTheConsole) {
  ShippingProgram s;
  StartShipping(s, 64, "console", ft::Console::kStdoutReaderGone);
  if (HasFatalFailure()) return;
  const std::string log = ft::ReadAll(s.dir.path() / "logs" / "nested" / "dep.log");
  EXPECT_NE(log.find("Path=" + std::string(kShippedPath)), std::string::npos) << log;
  s.p->Signal(SIGTERM);
  auto exit = s.p->WaitExit(kProgramWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0) << s.p->Stderr();
  const auto requests = s.discovery->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method + " " + requests.back().path, "DELETE /api/v1/discovery/64");
  const std::string err = s.p->Stderr();
  const std::string notice =
      "Failed to fire hook: tools hooks StdOutHook Fire Write failed: write standard output: "
      "Broken pipe\n";
  const auto first = err.find(notice);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(notice, first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

// The median time of requests for paths, one after the other.
double MedianRequestMs(std::uint16_t port, const std::vector<std::string>& paths) {
  std::vector<double> ms;
  for (const auto& path : paths) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(HttpGet(port, path).first, -1);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A broker outage after registration: requests do not wait for the broker
// (each line would otherwise wait the sink's bound), and a stop during the
// outage is quick and still deregisters.
TEST(Run, BrokerOutageDoesNotSlowRequestsOrTheStop) {
  ShippingProgram s;
  ASSERT_NO_FATAL_FAILURE(StartShipping(s, 79, "depsvc-outage"));
  auto& p = *s.p;
  auto& proxy = *s.proxy;
  const auto port = s.port;
  auto median_request = [&] {
    return MedianRequestMs(port, std::vector<std::string>(5, std::string(kShippedPath)));
  };
  const double up_ms = median_request();

  proxy.Stop();
  ASSERT_TRUE(
      p.WaitStderr("tools rabbitmq Connection watchReconnect NotifyClose failed", kProgramWait))
      << p.Stderr();
  const double outage_ms = median_request();
  std::printf(
      "dependency-service: median logged request %.1f ms with the broker up, %.1f ms during an "
      "outage (added %.1f ms)\n",
      up_ms, outage_ms, outage_ms - up_ms);
  EXPECT_LT(outage_ms, 2500.0) << "requests waited for the broker";

  const auto stop_start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto exit = p.WaitExit(20s);
  const double stop_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_start)
          .count();
  std::printf("dependency-service: stop during an outage took %.1f ms\n", stop_ms);
  ASSERT_TRUE(exit.has_value()) << p.Stdout();
  EXPECT_LT(stop_ms, 3000.0) << "the stop waited for the broker";
  bool deregistered = false;
  for (const auto& r : s.discovery->Requests()) {
    deregistered = deregistered || (r.method == "DELETE" && r.path == "/api/v1/discovery/79");
  }
  EXPECT_TRUE(deregistered);
}

// The broker's connection is re-dialled and goes mute once its channel is
// open (the exchange declaration is never answered): requests are answered
// without waiting on the broker (each would otherwise wait the 5 s publish
// bound of the past), their lines reach the file, and the program stops.
TEST(Run, MuteBrokerHoldsNoRequest) {
  ShippingProgram s;
  ASSERT_NO_FATAL_FAILURE(StartShipping(s, 80, "depsvc-mute"));
  auto& p = *s.p;
  auto& proxy = *s.proxy;
  const std::string logged(kShippedPath);

  proxy.MuteAfter(tools::rabbitmq::testing::TcpProxy::kChannelClass,
                  tools::rabbitmq::testing::TcpProxy::kChannelOpenOk);
  proxy.Drop();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       proxy.Muted() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(proxy.Muted(), 0) << p.Stderr();
  std::vector<std::string> paths;
  for (int i = 0; i < 9; ++i) paths.push_back(logged + "?mute=" + std::to_string(i));
  EXPECT_LT(MedianRequestMs(s.port, paths), 2500.0) << "requests waited on the mute broker";
  const std::string log = ft::ReadAll(s.dir.path() / "logs" / "nested" / "dep.log");
  for (const auto& path : paths) EXPECT_NE(log.find("Path=" + path), std::string::npos) << path;

  p.Signal(SIGTERM);
  auto exit = p.WaitExit(30s);
  ASSERT_TRUE(exit.has_value()) << "the stop waited on the mute broker";
  EXPECT_EQ(*exit, 0) << p.Stderr();
}

// The lines of a stop reach the broker: stopped in the middle of a burst of
// requests, while their lines may still wait for the broker, the program
// ships every line of the burst that it wrote and the stop's last line
// before it exits.
TEST(Run, StopShipsEveryLineWrittenBeforeTheExit) {
  ShippingProgram s;
  ASSERT_NO_FATAL_FAILURE(StartShipping(s, 81, "depsvc-stop"));
  auto& p = *s.p;
  constexpr int kThreads = 8, kEach = 100;
  auto path = [](int i) {
    return "/api/v1/entity/widget/deleted/" + std::to_string(1000 + i) + "/dependencies";
  };
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> burst;
    for (int t = 0; t < kThreads; ++t) {
      burst.emplace_back([&, t] {
        // Until the server has gone.
        for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
          if (HttpGet(s.port, path(i)).first == -1) return;
          ++answered;
        }
      });
    }
    for (auto until = std::chrono::steady_clock::now() + kProgramWait;
         answered.load() < kThreads * kEach / 4 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(answered.load(), kThreads * kEach / 4);
    p.Signal(SIGTERM);
  }
  auto exit = p.WaitExit(kProgramWait);
  ASSERT_TRUE(exit.has_value()) << p.Stdout();
  EXPECT_EQ(*exit, 0) << p.Stderr();

  std::vector<std::string> bodies;
  auto published = [&](const std::vector<std::string>& parts) {
    return std::count_if(bodies.begin(), bodies.end(), [&](const std::string& body) {
      return std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
        return body.find(part) != std::string::npos;
      });
    });
  };
  auto receive = [&](const tools::Context& wctx) {
    auto d = s.tap->stream->Receive(wctx);
    if (d) bodies.push_back(d->Message.Body);
    return d.has_value();
  };
  const std::string log = ft::ReadAll(s.dir.path() / "logs" / "nested" / "dep.log");
  // What the file has must reach the broker: the served requests' lines and
  // the stop's last line. Taken until they have all come (or a line was
  // lost), then until a short quiet, so that a line sent twice shows.
  const std::vector<std::string> last_line = {"registered hook finished termination",
                                              R"(for component: \"serviceRegistry\" (order: 2))"};
  std::vector<std::vector<std::string>> pending = {last_line};
  for (int i = 0; i < kThreads * kEach; ++i) {
    const std::string logged = "Path=" + path(i);
    if (log.find(logged) != std::string::npos) pending.push_back({logged});
  }
  {
    auto [wctx, cancel] = tools::Context::Background().WithTimeout(30s);
    while (!pending.empty() && receive(wctx)) {
      std::erase_if(pending, [&](const std::vector<std::string>& parts) {
        return std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
          return bodies.back().find(part) != std::string::npos;
        });
      });
    }
  }
  for (;;) {
    auto [wctx, cancel] = tools::Context::Background().WithTimeout(200ms);
    if (!receive(wctx)) break;
  }
  int written = 0;
  for (int i = 0; i < kThreads * kEach; ++i) {
    const std::string logged = "Path=" + path(i);
    if (log.find(logged) == std::string::npos) continue;  // not served: the stop came first
    ++written;
    EXPECT_EQ(published({logged}), 1) << logged;
  }
  EXPECT_GE(written, answered.load());
  ASSERT_NE(log.find(R"(for component: \"serviceRegistry\" (order: 2))"), std::string::npos) << log;
  EXPECT_EQ(published(last_line), 1) << p.Stdout();
}

// The platform around the program: discovery finding a manager that knows
// the token "t0k" and a dashboard service, both answering a small graph.
struct Platform {
  std::unique_ptr<FakeHttpServer> discovery = FakeHttpServer::Start();
  std::unique_ptr<FakeHttpServer> manager = FakeHttpServer::Start();
  std::unique_ptr<FakeHttpServer> dashboard = FakeHttpServer::Start();

  Platform() {
    discovery->Route("POST", "/api/v1/discovery", {.status = 500});
    manager->Route(
        "POST", "/api/module/v1/check-access/",
        {.status = 200, .body = R"({"error_response_code":0,"user_access_info":{"user_id":7}})"});
    // widget 5 <- svg 6 (manager) <- dashboard-project 8 (dashboard);
    // widget 5 <- dashboard-project 9 (dashboard).
    manager->Route(
        "GET", "/api/module/v1/entities/widget/deleted/dependencies",
        {.status = 200,
         .body =
             R"([{"entity_type":"svg","action_type":"deleted","rows":[{"id":6,"name":"s","parent_id":5}]}])"});
    dashboard->Route("GET", "/api/module/v1/entities/widget/deleted/dependencies",
                     {.status = 200,
                      .body = R"([{"entity_type":"dashboard-project","action_type":"deleted",)"
                              R"("rows":[{"id":9,"name":"p9","icon":"i","parent_id":5}]}])"});
    dashboard->Route("GET", "/api/module/v1/entities/svg/deleted/dependencies",
                     {.status = 200,
                      .body = R"([{"entity_type":"dashboard-project","action_type":"deleted",)"
                              R"("rows":[{"id":8,"name":"p8","parent_id":6}]}])"});
    // Nothing depends on anything else.
    for (auto* srv : {manager.get(), dashboard.get()}) {
      srv->SetHandler([](const tools::testing::RecordedRequest&) {
        return tools::testing::FakeResponse{.status = 200, .body = "[]"};
      });
    }
    Resolve("manager", *manager);
    Resolve("dashboard", *dashboard);
  }
  void Resolve(const std::string& name, const FakeHttpServer& srv) {
    discovery->Route("GET", "/api/v1/discovery/" + name,
                     {.status = 200, .body = R"({"id":3,"back_url":")" + srv.BaseUrl() + R"("})"});
  }
};

TEST(Run, AnIdentifiedCallerGetsTheReport) {
  TempDir dir;
  Platform platform;
  ft::HeldPorts ports;
  const auto port = ports.Take();
  ft::Process p(Binary(), {"run"}, BaseEnv(dir, port, platform.discovery->BaseUrl(), ports),
                dir.path());
  ASSERT_TRUE(WaitHealthy(port, kProgramWait)) << p.Stdout() << p.Stderr();

  auto [status, body] = HttpGet(port, "/api/v1/entity/widget/deleted/5/dependencies?token=t0k");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, R"({"rows":{"dashboard-project":[)"
                  R"({"entity_type":"dashboard-project","id":9,"name":"p9","icon":"i"},)"
                  R"({"entity_type":"dashboard-project","id":8,"name":"p8","icon":null}]}})");
  auto access = platform.manager->Requests().at(0);
  EXPECT_EQ(access.body, R"({"token":"t0k"})");
  EXPECT_EQ(access.Header("Module-Name"), "dependency-service");
  // A token the manager does not confirm gets nothing.
  platform.manager->Route("POST", "/api/module/v1/check-access/", {.status = 403});
  EXPECT_EQ(HttpGet(port, "/api/v1/entity/widget/deleted/5/dependencies?token=bad").first, 401);
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitExit(kProgramWait).has_value());
}

TEST(Run, ServicesThatCannotBeFoundEndTheRequestWithinTheBound) {
  TempDir dir;
  Platform platform;
  platform.discovery->Route("GET", "/api/v1/discovery/manager", {.status = 404});
  platform.discovery->Route("GET", "/api/v1/discovery/dashboard", {.status = 404});
  ft::HeldPorts ports;
  const auto port = ports.Take();
  auto env = BaseEnv(dir, port, platform.discovery->BaseUrl(), ports);
  env["ZENTRAVELA_DEPENDENCY_SERVICE_LIMITS_LOOKUP_TIMEOUT"] = "1";
  ft::Process p(Binary(), {"run"}, env, dir.path());
  ASSERT_TRUE(WaitHealthy(port, kProgramWait)) << p.Stdout() << p.Stderr();
  const std::string target = "/api/v1/entity/widget/deleted/5/dependencies?token=t0k";

  // No manager: the token cannot be checked, so the caller is not identified.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpGet(port, target).first, 401);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);

  // A manager but no dashboard service: the report cannot be made. Callers
  // that come while the look-up runs end with it.
  platform.Resolve("manager", *platform.manager);
  std::pair<int, std::string> other;
  std::thread second([&] {
    std::this_thread::sleep_for(200ms);
    other = HttpGet(port, target);
  });
  begin = std::chrono::steady_clock::now();
  auto [status, body] = HttpGet(port, target);
  second.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  for (const auto& [st, b] : {std::pair{status, body}, other}) {
    EXPECT_EQ(st, 500) << b;
    EXPECT_NE(b.find(R"("title":"Unhandled error")"), std::string::npos) << b;
    EXPECT_NE(b.find("GetEntityDependencies: can't reach dashboard"), std::string::npos) << b;
  }

  // Once it can be found, the same request is answered.
  platform.Resolve("dashboard", *platform.dashboard);
  EXPECT_EQ(HttpGet(port, target).first, 200);
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitExit(kProgramWait).has_value());
}

// Out of descriptors: the failed accept is an error line of the service's
// logger, in its log file and on its console with the service fields (not on
// standard error alone), and the waiting request is answered once a
// descriptor is free.
TEST(Run, OutOfDescriptorsIsLoggedWhereItsOtherLinesGo) {
  TempDir dir;
  ft::HeldPorts ports;
  const auto port = ports.Take();
  const auto log_file = dir.path() / "logs" / "nested" / "dep.log";
  // The registration waits for its answer meanwhile (see OutOfDescriptorsFaults).
  auto discovery = FakeHttpServer::Start();
  discovery->Route("POST", "/api/v1/discovery", {.status = 500, .delay = 10min});
  discovery->Route("DELETE", "/api/v1/discovery/0", {.status = 200});
  ft::Process p(Binary(), {"run"}, BaseEnv(dir, port, discovery->BaseUrl(), ports), dir.path());
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(WaitHealthy(port, kProgramWait)) << p.Stderr();
  ASSERT_TRUE(discovery->WaitForRequests(1, kProgramWait)) << p.Stderr();
  EXPECT_EQ(ft::OutOfDescriptorsFaults(p, port, log_file,
                                       " instanceID=0 serviceName=dependency-service "),
            "")
      << p.Stderr();

  p.Signal(SIGTERM);
  auto exit = p.WaitExit(kProgramWait);
  ASSERT_TRUE(exit.has_value()) << p.Stdout();
  EXPECT_EQ(*exit, 0) << p.Stderr();
}

}  // namespace
}  // namespace depsvc::cmd
