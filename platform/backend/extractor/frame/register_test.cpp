// Whole-program tests of the discovery registration of the extractors: the
// built binaries with environment overrides, a fake discovery service on
// loopback and the test broker.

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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/testing/amqp_testing.hpp"
#include "tools/testing/fake-http/fake_http.hpp"
#include "tools/testing/program/program_test_support.hpp"

namespace extractor::frame {
namespace {

namespace ft = tools::testing;
using ft::kProgramWait;
using namespace std::chrono_literals;
using tools::testing::FakeHttpServer;
using tools::testing::FakeResponse;
using tools::testing::RecordedRequest;

// Named so a leftover directory shows which test made it.
struct TempDir : ft::TempDir {
  TempDir() : ft::TempDir("extractor-reg") {}
};

// The status code of a GET over loopback (-1 when nothing answered).
int HttpGetStatus(std::uint16_t port, const std::string& target) {
  return ft::HttpGet(port, target).first;
}

struct ProgramUnderTest {
  std::string binary;
  std::string name;          // program name
  std::string display_name;  // after registration
  std::string env;           // environment prefix in upper case
};

const ProgramUnderTest kQuestdb{"questdb-extractor", "questdb-extractor", "Questdb-extractor",
                                "ZENTRAVELA_PLUGIN_QUESTDB"};
const ProgramUnderTest kDruid{"druid-extractor", "druid-extractor", "Druid-extractor",
                              "ZENTRAVELA_PLUGIN_DRUID"};

std::map<std::string, std::string> BaseEnv(const ProgramUnderTest& prog, const TempDir& dir,
                                           std::uint16_t port, const std::string& discovery,
                                           ft::HeldPorts& ports) {
  return {{"PATH", "/usr/bin:/bin"},
          {prog.env + "_HTTP_PORT", std::to_string(port)},
          {prog.env + "_LOG_LOG_FILE", (dir.path() / "extractor.log").string()},
          {prog.env + "_DISCOVERY_URL", discovery},
          // Nothing listens there: the broker cannot be dialled.
          {prog.env + "_RABBIT_MQ_PORT", std::to_string(ports.Take())}};
}

// env with the program dialling broker.
void UseBroker(std::map<std::string, std::string>& env, const ProgramUnderTest& prog,
               const tools::rabbitmq::testing::BrokerEnv& broker) {
  env[prog.env + "_RABBIT_MQ_HOST"] = broker.host;
  env[prog.env + "_RABBIT_MQ_PORT"] = std::to_string(broker.port);
  env[prog.env + "_RABBIT_MQ_USER"] = broker.user;
  env[prog.env + "_RABBIT_MQ_PASSWORD"] = broker.password;
  env[prog.env + "_RABBIT_MQ_VHOST"] = broker.vhost;
}

// Discovery registers prog as id and finds it by its name.
void RegisterAs(FakeHttpServer& discovery, const ProgramUnderTest& prog, int id) {
  const std::string ids = std::to_string(id);
  discovery.Route("POST", "/api/v1/discovery", {.status = 200, .body = R"({"uuid":)" + ids + "}"});
  discovery.Route(
      "GET", "/api/v1/discovery/" + prog.name,
      {.status = 200, .body = R"({"id":)" + ids + R"(,"name":")" + prog.name + R"("})"});
}

std::vector<std::string> Seen(const FakeHttpServer& discovery) {
  std::vector<std::string> seen;
  for (const auto& r : discovery.Requests()) seen.push_back(r.method + " " + r.path);
  return seen;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return out;
}

// Takes what the tap delivers until nothing has come for quiet.
void ReceiveUntilQuiet(tools::rabbitmq::testing::ExchangeTap& tap,
                       std::vector<tools::rabbitmq::Delivery>& out,
                       std::chrono::milliseconds quiet) {
  for (;;) {
    auto [wctx, cancel] = tools::Context::Background().WithTimeout(quiet);
    auto d = tap.stream->Receive(wctx);
    cancel();
    if (!d) return;
    out.push_back(std::move(*d));
  }
}

// Takes what the tap delivers until every line of want is in out, or within
// has passed (a line was lost), then what else comes before a short quiet,
// so that a line sent twice shows too.
void ReceiveLines(tools::rabbitmq::testing::ExchangeTap& tap,
                  std::vector<tools::rabbitmq::Delivery>& out, const std::vector<std::string>& want,
                  std::chrono::milliseconds within) {
  std::vector<std::string> pending = want;
  for (const auto& d : out) std::erase(pending, d.Message.Body);
  auto [wctx, cancel] = tools::Context::Background().WithTimeout(within);
  while (!pending.empty()) {
    auto d = tap.stream->Receive(wctx);
    if (!d) break;
    std::erase(pending, d->Message.Body);
    out.push_back(std::move(*d));
  }
  cancel();
  ReceiveUntilQuiet(tap, out, 200ms);
}

void ExpectNoCrash(const ft::Process& p) {
  const std::string err = p.Stderr();
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

// Discovery refuses twice, then accepts; once registered the program's lines
// go to the file, the console and the broker exactly once each, and SIGTERM
// withdraws the registration while the HTTP server still serves.
TEST(Registration, RetriesThenRegistersShipsLinesAndDeregistersOnSigterm) {
  auto shared_broker = tools::rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(shared_broker.has_value()) << tools::rabbitmq::testing::kMissingBroker;
  // A virtual host of our own: other runs of this program ship under the same routing key.
  auto vhost = tools::rabbitmq::testing::PrivateVhost::Make(*shared_broker, "reg");
  ASSERT_TRUE(vhost) << vhost.error().Text();
  const auto* broker = &(*vhost)->Env();
  auto ctx = tools::Context::Background();
  auto tap = tools::rabbitmq::testing::TapTopicExchange(*broker, "logstash",
                                                        "logstash.Questdb-extractor.system");
  ASSERT_TRUE(tap) << tap.error().Text();
  auto& stream = tap->stream;

  TempDir dir;
  ft::HeldPorts ports;
  const auto port = ports.Take();
  auto discovery = FakeHttpServer::Start();
  // Down, then refusing, then accepting.
  discovery->Enqueue("POST", "/api/v1/discovery", {.drop = true});
  discovery->Enqueue("POST", "/api/v1/discovery", {.status = 503});
  discovery->Route("POST", "/api/v1/discovery", {.status = 200, .body = R"({"uuid":77})"});
  discovery->Route("GET", "/api/v1/discovery/questdb-extractor",
                   {.status = 200, .body = R"({"id":77,"name":"questdb-extractor"})"});
  // The deregistration checks that the HTTP server still answers.
  std::atomic<int> served_at_deregistration{0};
  discovery->SetHandler([&](const RecordedRequest& r) {
    if (r.method == "DELETE") served_at_deregistration = HttpGetStatus(port, "/api/health-check");
    return FakeResponse{.status = 200};
  });

  auto env = BaseEnv(kQuestdb, dir, port, discovery->BaseUrl(), ports);
  UseBroker(env, kQuestdb, *broker);
  ft::Process p(ft::BinDir() + "/questdb-extractor", {"run"}, env, dir.path());
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitStdout("service registry success", kProgramWait)) << p.Stdout() << p.Stderr();
  // Requests until their lines carry the registration (the request log
  // writes one line per request).
  bool reinitialised = false;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !reinitialised && std::chrono::steady_clock::now() < until;) {
    EXPECT_EQ(HttpGetStatus(port, "/api/v1/info"), 200);
    reinitialised = p.WaitStdout("instanceID=77", 200ms);
  }
  ASSERT_TRUE(reinitialised) << p.Stdout() << p.Stderr();
  // Wait for that line on the broker, then take what the console holds.
  std::vector<tools::rabbitmq::Delivery> published;
  auto receive = [&](std::chrono::milliseconds bound) {
    auto [wctx, cancel] = ctx.WithTimeout(bound);
    while (auto d = stream->Receive(wctx)) published.push_back(std::move(*d));
    cancel();
  };
  receive(1500ms);
  const std::string before_stop = p.Stdout();
  p.Signal(SIGTERM);
  auto exit = p.WaitExit(kProgramWait);
  ASSERT_TRUE(exit.has_value()) << p.Stdout();
  EXPECT_EQ(*exit, 0) << p.Stdout() << p.Stderr();
  ExpectNoCrash(p);

  const std::string out = p.Stdout();
  const std::string file = ft::ReadAll(dir.path() / "extractor.log");
  EXPECT_EQ(Count(out, "message=\"Retrying in 1s\\n\""), 2u) << out;
  // The success line still carries the start-up fields.
  auto success = out.find("message=\"service registry success\"");
  ASSERT_NE(success, std::string::npos) << out;
  const std::string success_line = out.substr(success, out.find('\n', success) - success);
  EXPECT_NE(success_line.find(" instanceID=0 serviceName=questdb-extractor "), std::string::npos)
      << success_line;

  std::vector<std::string> seen = Seen(*discovery);
  std::vector<std::string> want = {
      "POST /api/v1/discovery", "POST /api/v1/discovery", "POST /api/v1/discovery",
      "GET /api/v1/discovery/questdb-extractor", "DELETE /api/v1/discovery/77"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(served_at_deregistration.load(), 200);

  // The registration data.
  const std::string reg = discovery->Requests().at(2).body;
  EXPECT_NE(
      reg.find(
          R"("front_url":"","back_url":"http://127.0.0.1:6056","version":"1.1.0\n","name":"questdb-extractor","display_name":"Questdb-extractor","type":"plugin_sql")"),
      std::string::npos)
      << reg;

  // Every line published after registration; lines written while the
  // process ends may miss the broker, so only those before the stop must.
  receive(500ms);
  ASSERT_FALSE(published.empty()) << out;
  std::size_t with_display_name = 0;
  for (const auto& d : published) {
    EXPECT_EQ(d.RoutingKey, "logstash.Questdb-extractor.system");
    EXPECT_EQ(Count(out, d.Message.Body), 1u) << d.Message.Body;
    EXPECT_EQ(Count(file, d.Message.Body), 1u) << d.Message.Body;
    if (d.Message.Body.find(" instanceID=77 serviceName=Questdb-extractor ") != std::string::npos) {
      ++with_display_name;
    }
  }
  EXPECT_GT(with_display_name, 0u);
  // Each line of the re-initialised logger on the console reached the broker once.
  for (const auto& line : Lines(before_stop)) {
    if (line.find(" instanceID=77 serviceName=Questdb-extractor ") == std::string::npos) continue;
    std::size_t n = 0;
    for (const auto& d : published) n += d.Message.Body == line ? 1 : 0;
    EXPECT_EQ(n, 1u) << line;
  }
  // Clean-up once every check is done: a close that fails changes nothing.
  tools::Ignore(tap->connection->Close(ctx));
}

// A failed look-up ends the run (status 1) and withdraws identifier 0: the
// identifier of the registration is not kept.
TEST(Registration, FailedLookUpShutsDownAndDeregistersZero) {
  for (const auto& prog : {kQuestdb, kDruid}) {
    SCOPED_TRACE(prog.name);
    TempDir dir;
    ft::HeldPorts ports;
    auto discovery = FakeHttpServer::Start();
    discovery->Route("POST", "/api/v1/discovery", {.status = 200, .body = R"({"uuid":77})"});
    discovery->Route("GET", "/api/v1/discovery/" + prog.name, {.status = 404});
    discovery->Route("DELETE", "/api/v1/discovery/0", {.status = 200});
    ft::Process p(ft::BinDir() + "/" + prog.binary, {"run"},
                  BaseEnv(prog, dir, ports.Take(), discovery->BaseUrl(), ports), dir.path());
    auto exit = p.WaitExit(kProgramWait);
    ASSERT_TRUE(exit.has_value()) << p.Stdout();
    EXPECT_EQ(*exit, 1) << p.Stdout() << p.Stderr();
    ExpectNoCrash(p);
    const std::string out = p.Stdout();
    EXPECT_NE(out.find("logLevel=error message=\"cmd - registerService HealthCheck failed: please, "
                       "check back_url\""),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("service registry success"), std::string::npos) << out;
    std::vector<std::string> want = {"POST /api/v1/discovery", "GET /api/v1/discovery/" + prog.name,
                                     "DELETE /api/v1/discovery/0"};
    EXPECT_EQ(Seen(*discovery), want);
    const std::string reg = discovery->Requests().at(0).body;
    EXPECT_NE(reg.find("\"name\":\"" + prog.name + "\",\"display_name\":\"" + prog.display_name +
                       "\",\"type\":\"plugin_sql\""),
              std::string::npos)
        << reg;
  }
}

// The broker is down when the registration succeeds: the dial error is
// logged, the run ends in order and the stored identifier is withdrawn.
TEST(Registration, BrokerDownAfterRegistrationShutsDownInOrder) {
  TempDir dir;
  ft::HeldPorts ports;
  auto discovery = FakeHttpServer::Start();
  discovery->Route("POST", "/api/v1/discovery", {.status = 200, .body = R"({"uuid":41})"});
  discovery->Route("GET", "/api/v1/discovery/questdb-extractor",
                   {.status = 200, .body = R"({"id":41,"name":"questdb-extractor"})"});
  discovery->Route("DELETE", "/api/v1/discovery/41", {.status = 200});
  ft::Process p(ft::BinDir() + "/questdb-extractor", {"run"},
                BaseEnv(kQuestdb, dir, ports.Take(), discovery->BaseUrl(), ports), dir.path());
  auto exit = p.WaitExit(kProgramWait);
  ASSERT_TRUE(exit.has_value()) << p.Stdout();
  EXPECT_EQ(*exit, 1) << p.Stdout() << p.Stderr();
  ExpectNoCrash(p);
  const std::string out = p.Stdout();
  EXPECT_NE(out.find("message=\"service registry success\""), std::string::npos) << out;
  EXPECT_NE(
      out.find(
          "logLevel=error message=\"di - provideRabbit Dial failed: di provideRabbit Dial failed"),
      std::string::npos)
      << out;
  // The logger was never re-initialised.
  EXPECT_EQ(out.find("serviceName=Questdb-extractor"), std::string::npos) << out;
  std::vector<std::string> want = {"POST /api/v1/discovery",
                                   "GET /api/v1/discovery/questdb-extractor",
                                   "DELETE /api/v1/discovery/41"};
  EXPECT_EQ(Seen(*discovery), want);
  // Deregistration (order 1) before the HTTP server's stop (order 2).
  auto registry = out.find(R"(for component: \"serviceRegistry\" (order: 1))");
  auto http = out.find(R"(for component: \"httpServer\" (order: 2))");
  ASSERT_NE(registry, std::string::npos) << out;
  ASSERT_NE(http, std::string::npos) << out;
  EXPECT_LT(registry, http);
}

// SIGTERM while the registration is still retrying: the wait ends at once and
// identifier 0 is withdrawn; an orderly stop on a signal exits 0.
TEST(Registration, SigtermWhileRetryingDeregistersZero) {
  TempDir dir;
  ft::HeldPorts ports;
  auto discovery = FakeHttpServer::Start();
  discovery->Route("POST", "/api/v1/discovery", {.status = 500});
  discovery->Route("DELETE", "/api/v1/discovery/0", {.status = 200});
  ft::Process p(ft::BinDir() + "/druid-extractor", {"run"},
                BaseEnv(kDruid, dir, ports.Take(), discovery->BaseUrl(), ports), dir.path());
  ASSERT_TRUE(p.WaitStdout("Retrying in 1s", kProgramWait)) << p.Stdout() << p.Stderr();
  p.Signal(SIGTERM);
  auto exit = p.WaitExit(kProgramWait);
  ASSERT_TRUE(exit.has_value()) << p.Stdout();
  EXPECT_EQ(*exit, 0) << p.Stdout() << p.Stderr();
  ExpectNoCrash(p);
  auto seen = Seen(*discovery);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "DELETE /api/v1/discovery/0");
}

// A broker outage after registration: requests do not wait for the broker
// while it is away (their lines stay in the file and on the console),
// shipping resumes by itself once the broker is back with each later line
// once, and a stop during a second outage is quick and still deregisters.
TEST(Registration, BrokerOutageNeitherSlowsRequestsNorStopsShipping) {
  auto shared_broker = tools::rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(shared_broker.has_value()) << tools::rabbitmq::testing::kMissingBroker;
  auto vhost = tools::rabbitmq::testing::PrivateVhost::Make(*shared_broker, "outage");
  ASSERT_TRUE(vhost) << vhost.error().Text();
  const auto& broker = (*vhost)->Env();
  auto tap = tools::rabbitmq::testing::TapTopicExchange(broker, "logstash",
                                                        "logstash.Questdb-extractor.system");
  ASSERT_TRUE(tap) << tap.error().Text();
  tools::rabbitmq::testing::TcpProxy proxy(broker.host, broker.port);

  TempDir dir;
  ft::HeldPorts ports;
  const auto port = ports.Take();
  auto discovery = FakeHttpServer::Start();
  discovery->Route("POST", "/api/v1/discovery", {.status = 200, .body = R"({"uuid":78})"});
  discovery->Route("GET", "/api/v1/discovery/questdb-extractor",
                   {.status = 200, .body = R"({"id":78,"name":"questdb-extractor"})"});
  discovery->Route("DELETE", "/api/v1/discovery/78", {.status = 200});
  auto env = BaseEnv(kQuestdb, dir, port, discovery->BaseUrl(), ports);
  env[kQuestdb.env + "_RABBIT_MQ_HOST"] = "127.0.0.1";
  env[kQuestdb.env + "_RABBIT_MQ_PORT"] = std::to_string(proxy.Port());
  env[kQuestdb.env + "_RABBIT_MQ_USER"] = broker.user;
  env[kQuestdb.env + "_RABBIT_MQ_PASSWORD"] = broker.password;
  env[kQuestdb.env + "_RABBIT_MQ_VHOST"] = broker.vhost;
  ft::Process p(ft::BinDir() + "/questdb-extractor", {"run"}, env, dir.path());
  ASSERT_TRUE(p.Started());
  const std::string ours = " instanceID=78 serviceName=Questdb-extractor ";
  bool registered = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !registered && std::chrono::steady_clock::now() < until;) {
    (void)HttpGetStatus(port, "/api/v1/info");
    registered = p.WaitStdout(ours, 200ms);
  }
  ASSERT_TRUE(registered) << p.Stdout() << p.Stderr();

  std::vector<tools::rabbitmq::Delivery> published;
  auto receive = [&](std::chrono::milliseconds quiet) {
    ReceiveUntilQuiet(*tap, published, quiet);
  };
  // The median time of a few logged requests.
  auto median_request = [&] {
    std::vector<double> ms;
    for (int i = 0; i < 9; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(HttpGetStatus(port, "/api/v1/info"), 200);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  // Lines of the registered logger written after offset on the console, each
  // expected once on the exchange.
  auto expect_each_once_after = [&](std::size_t offset) {
    const std::string out = p.Stdout();
    std::size_t checked = 0;
    for (const auto& line : Lines(out.substr(offset))) {
      if (line.find(ours) == std::string::npos) continue;
      std::size_t n = 0;
      for (const auto& d : published) n += d.Message.Body == line ? 1 : 0;
      EXPECT_EQ(n, 1u) << line;
      ++checked;
    }
    EXPECT_GT(checked, 0u);
  };

  const double up_ms = median_request();
  receive(500ms);
  ASSERT_FALSE(published.empty()) << p.Stderr();

  // The broker goes away: cut, and re-dials refused.
  proxy.Stop();
  const std::string dropped = "tools rabbitmq Connection watchReconnect NotifyClose failed";
  ASSERT_TRUE(p.WaitStderr(dropped, kProgramWait)) << p.Stderr();
  const double outage_ms = median_request();
  std::printf(
      "questdb-extractor: median logged request %.1f ms with the broker up, %.1f ms during "
      "an outage (added %.1f ms)\n",
      up_ms, outage_ms, outage_ms - up_ms);
  EXPECT_LT(outage_ms, 1500.0) << "requests waited for the broker";
  const std::string file = ft::ReadAll(dir.path() / "extractor.log");
  EXPECT_NE(file.find("Path=/api/v1/info"), std::string::npos);

  // Back: shipping resumes by itself, and each later line arrives once.
  proxy.Start();
  ASSERT_TRUE(
      p.WaitStderr("tools rabbitmq Connection attemptReconnect reconnected successfully", 30s))
      << p.Stderr();
  receive(200ms);
  const std::size_t before = published.size();
  bool resumed = false;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !resumed && std::chrono::steady_clock::now() < until;) {
    (void)HttpGetStatus(port, "/api/v1/info");
    receive(200ms);
    resumed = published.size() > before;
  }
  ASSERT_TRUE(resumed) << "shipping did not resume: " << p.Stderr();
  const std::size_t offset = p.Stdout().size();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(HttpGetStatus(port, "/api/v1/info"), 200);
  receive(1500ms);
  expect_each_once_after(offset);

  // A stop during another outage is quick and still deregisters.
  proxy.Stop();
  ASSERT_TRUE(p.WaitStderr(dropped, 10s, 2)) << p.Stderr();
  const auto stop_start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto exit = p.WaitExit(kProgramWait);
  const double stop_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_start)
          .count();
  std::printf("questdb-extractor: stop during an outage took %.1f ms\n", stop_ms);
  ASSERT_TRUE(exit.has_value()) << p.Stdout();
  EXPECT_LT(stop_ms, 3000.0) << "the stop waited for the broker";
  EXPECT_EQ(*exit, 0) << p.Stderr();
  ExpectNoCrash(p);
  bool deregistered = false;
  for (const auto& r : discovery->Requests()) {
    deregistered = deregistered || (r.method == "DELETE" && r.path == "/api/v1/discovery/78");
  }
  EXPECT_TRUE(deregistered);
  tools::Ignore(tap->connection->Close(tools::Context::Background()));  // clean-up
}

// The lines of a stop reach the broker: each extractor, registered and
// shipping, is stopped right after a burst of requests that it serves while it
// deregisters, so that lines still wait for the broker when the last one is
// written. Every line written on the console once shipping runs, the burst's
// and the stop's included, is on the exchange once.
TEST(Registration, StopShipsEveryLineWrittenBeforeTheExit) {
  auto shared_broker = tools::rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(shared_broker.has_value()) << tools::rabbitmq::testing::kMissingBroker;
  for (const auto& prog : {kQuestdb, kDruid}) {
    SCOPED_TRACE(prog.name);
    auto vhost = tools::rabbitmq::testing::PrivateVhost::Make(*shared_broker, "stop");
    ASSERT_TRUE(vhost) << vhost.error().Text();
    const auto& broker = (*vhost)->Env();
    const std::string key = "logstash." + prog.display_name + ".system";
    auto tap = tools::rabbitmq::testing::TapTopicExchange(broker, "logstash", key);
    ASSERT_TRUE(tap) << tap.error().Text();

    TempDir dir;
    ft::HeldPorts ports;
    const auto port = ports.Take();
    auto discovery = FakeHttpServer::Start();
    RegisterAs(*discovery, prog, 81);
    // The deregistration runs first in the stop, while the server still
    // serves: the burst's lines are written just before the stop's own.
    constexpr int kBurst = 200;
    std::atomic<int> burst_served{0};
    discovery->SetHandler([&](const RecordedRequest& r) {
      if (r.method == "DELETE") {
        for (int i = 0; i < kBurst; ++i) {
          burst_served += HttpGetStatus(port, "/api/v1/info?burst=" + std::to_string(i)) == 200;
        }
      }
      return FakeResponse{.status = 200};
    });
    auto env = BaseEnv(prog, dir, port, discovery->BaseUrl(), ports);
    UseBroker(env, prog, broker);
    ft::Process p(ft::BinDir() + "/" + prog.binary, {"run"}, env, dir.path());
    ASSERT_TRUE(p.Started());
    std::vector<tools::rabbitmq::Delivery> published;
    auto receive = [&](std::chrono::milliseconds quiet) {
      ReceiveUntilQuiet(*tap, published, quiet);
    };
    // Shipping: a request line of the registered logger is on the exchange.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         published.empty() && std::chrono::steady_clock::now() < until;) {
      (void)HttpGetStatus(port, "/api/v1/info");
      receive(200ms);
    }
    ASSERT_FALSE(published.empty()) << p.Stdout() << p.Stderr();
    // Every line from here on goes to the broker sink too.
    const std::size_t offset = p.Stdout().size();

    p.Signal(SIGTERM);
    auto exit = p.WaitExit(kProgramWait);
    ASSERT_TRUE(exit.has_value()) << p.Stdout();
    EXPECT_EQ(*exit, 0) << p.Stderr();
    ExpectNoCrash(p);
    EXPECT_EQ(burst_served.load(), kBurst);
    const std::string out = p.Stdout();
    const auto written = Lines(out.substr(offset));
    ReceiveLines(*tap, published, written, 30s);

    std::size_t checked = 0, burst = 0;
    bool last_hook = false;
    for (const auto& line : written) {
      std::size_t n = 0;
      for (const auto& d : published) n += d.Message.Body == line ? 1 : 0;
      EXPECT_EQ(n, 1u) << line;
      ++checked;
      burst += line.find("?burst=") != std::string::npos;
      last_hook =
          last_hook || (line.find("registered hook finished termination") != std::string::npos &&
                        line.find("(order: 2)") != std::string::npos);
    }
    EXPECT_EQ(burst, static_cast<std::size_t>(kBurst));
    EXPECT_TRUE(last_hook) << out;
    EXPECT_GT(checked, static_cast<std::size_t>(kBurst));
    tools::Ignore(tap->connection->Close(tools::Context::Background()));  // clean-up
  }
}

// A console whose reader has gone (`questdb-extractor run | head`) costs the
// console its lines, not the process: the program registers, serves, and has
// its lines in the file and on the broker; the console's failure is told
// once on standard error where that still works; a SIGTERM stops the program
// in order, deregistered, with status 0.
TEST(Program, ConsoleWhoseReaderHasGoneCostsOnlyTheConsole) {
  auto shared_broker = tools::rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(shared_broker.has_value()) << tools::rabbitmq::testing::kMissingBroker;
  struct Case {
    ProgramUnderTest prog;
    ft::Console console;
  };
  for (const Case& c : {Case{kQuestdb, ft::Console::kStdoutReaderGone},
                        Case{kDruid, ft::Console::kBothReadersGone}}) {
    SCOPED_TRACE(c.prog.name);
    auto vhost = tools::rabbitmq::testing::PrivateVhost::Make(*shared_broker, "console");
    ASSERT_TRUE(vhost) << vhost.error().Text();
    const auto& broker = (*vhost)->Env();
    auto tap = tools::rabbitmq::testing::TapTopicExchange(
        broker, "logstash", "logstash." + c.prog.display_name + ".system");
    ASSERT_TRUE(tap) << tap.error().Text();

    TempDir dir;
    ft::HeldPorts ports;
    const auto port = ports.Take();
    auto discovery = FakeHttpServer::Start();
    RegisterAs(*discovery, c.prog, 63);
    discovery->Route("DELETE", "/api/v1/discovery/63", {.status = 200});
    auto env = BaseEnv(c.prog, dir, port, discovery->BaseUrl(), ports);
    UseBroker(env, c.prog, broker);
    ft::Process p(ft::BinDir() + "/" + c.prog.binary, {"run"}, env, dir.path(), c.console);
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(ft::WaitForStatus(port, "/api/health-check", 200, kProgramWait))
        << p.WaitExit(0ms).value_or(-1000) << p.Stderr();
    // Requests until one's line reaches the broker (shipping starts once the
    // program is registered).
    std::string shipped;
    for (auto until = std::chrono::steady_clock::now() + kProgramWait;
         shipped.empty() && std::chrono::steady_clock::now() < until;) {
      ASSERT_EQ(HttpGetStatus(port, "/api/v1/info"), 200) << p.Stderr();
      auto [wctx, cancel] = tools::Context::Background().WithTimeout(200ms);
      while (auto d = tap->stream->Receive(wctx)) {
        if (d->Message.Body.find("Path=/api/v1/info") != std::string::npos) {
          shipped = d->Message.Body;
          break;
        }
      }
      cancel();
    }
    ASSERT_FALSE(shipped.empty()) << p.Stderr();
    EXPECT_EQ(Count(ft::ReadAll(dir.path() / "extractor.log"), shipped), 1u) << shipped;

    p.Signal(SIGTERM);
    auto exit = p.WaitExit(kProgramWait);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 0) << p.Stderr();
    ExpectNoCrash(p);
    auto seen = Seen(*discovery);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "DELETE /api/v1/discovery/63");
    if (c.console == ft::Console::kStdoutReaderGone) {
      EXPECT_EQ(Count(p.Stderr(),
                      "Failed to fire hook: tools hooks StdOutHook Fire Write failed: write "
                      "standard output: Broken pipe\n"),
                1u)
          << p.Stderr();
    }
    tools::Ignore(tap->connection->Close(tools::Context::Background()));  // clean-up
  }
}

// Out of descriptors: the failed accept is an error line of the program's
// logger, in its log file and on its console with the fields of its other
// lines (not on standard error alone), and the waiting request is answered
// once a descriptor is free.
TEST(Program, OutOfDescriptorsIsLoggedWhereItsOtherLinesGo) {
  for (const auto& prog : {kQuestdb, kDruid}) {
    SCOPED_TRACE(prog.name);
    TempDir dir;
    ft::HeldPorts ports;
    const auto port = ports.Take();
    const auto log_file = dir.path() / "extractor.log";
    // The registration waits for its answer meanwhile (see OutOfDescriptorsFaults).
    auto discovery = FakeHttpServer::Start();
    discovery->Route("POST", "/api/v1/discovery", {.status = 500, .delay = 10min});
    discovery->Route("DELETE", "/api/v1/discovery/0", {.status = 200});
    auto env = ft::IsolatedRunEnv(prog.env, port, log_file, ports);
    env[prog.env + "_DISCOVERY_URL"] = discovery->BaseUrl();
    ft::Process p(ft::BinDir() + "/" + prog.binary, {"run"}, env, dir.path());
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(ft::WaitForStatus(port, "/api/health-check", 200, kProgramWait)) << p.Stderr();
    ASSERT_TRUE(discovery->WaitForRequests(1, kProgramWait)) << p.Stderr();
    EXPECT_EQ(ft::OutOfDescriptorsFaults(p, port, log_file,
                                         " instanceID=0 serviceName=" + prog.name + " "),
              "")
        << p.Stderr();

    p.Signal(SIGTERM);
    auto exit = p.WaitExit(kProgramWait);
    ASSERT_TRUE(exit.has_value()) << p.Stdout();
    EXPECT_EQ(*exit, 0) << p.Stderr();
    ExpectNoCrash(p);
  }
}

}  // namespace
}  // namespace extractor::frame
