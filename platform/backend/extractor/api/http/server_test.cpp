#include "platform/backend/extractor/api/http/server.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/backend/extractor/api/http/router.hpp"
#include "platform/backend/extractor/docs/docs.hpp"
#include "platform/backend/extractor/internal/services/metrics-service/metrics_service.hpp"
#include "platform/backend/extractor/internal/tools/rest-service/rest_service.hpp"
#include "tools/config/version.hpp"
#include "tools/http/server.hpp"
#include "tools/testing/failing-alloc/failing_alloc.hpp"
#include "tools/testing/fake-http/loopback.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace extractor::http {
namespace {

using namespace std::chrono_literals;
using tools::http::RequestContext;
namespace beast = boost::beast;
namespace asio = boost::asio;

using tools::testing::RecordingLogger;

// A module API whose check-connection waits until released (a slow request).
class SlowModuleApi : public ModuleApi {
 public:
  std::vector<ModuleRoute> Routes() const override { return AllModuleRoutes(); }
  void Info(RequestContext& c) override { c.String(200, "info"); }
  void CheckConnection(RequestContext& c) override {
    started.set_value();
    release.get_future().wait();
    c.String(200, "done");
  }
  void GetDsn(RequestContext&) override {}
  void GetColumns(RequestContext&) override {}
  void GetRows(RequestContext&) override {}
  void LoadDataMiddleware(RequestContext&) override {}
  void LoadData(RequestContext&) override {}

  std::promise<void> started;
  std::promise<void> release;
};

struct Response {
  int status = 0;
  std::string content_type;
  std::string body;
};

tools::Result<Response> Request(std::uint16_t port, std::string method, std::string target,
                                std::string extra_header_value = "") {
  try {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    beast::http::request<beast::http::string_body> req{
        method == "POST" ? beast::http::verb::post : beast::http::verb::get, target, 11};
    req.set(beast::http::field::host, "127.0.0.1");
    // Header values are bounded in size by the client library: spread the bytes.
    for (std::size_t i = 0; i < extra_header_value.size(); i += 32 * 1024) {
      req.insert("X-Big-" + std::to_string(i), extra_header_value.substr(i, 32 * 1024));
    }
    if (method == "POST") req.body() = "{}";
    req.prepare_payload();
    beast::http::write(sock, req);
    beast::flat_buffer buf;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(boost::none);
    beast::http::read(sock, buf, parser);
    Response out;
    out.status = static_cast<int>(parser.get().result_int());
    out.content_type = std::string(parser.get()[beast::http::field::content_type]);
    out.body = parser.get().body();
    return out;
  } catch (const std::exception& e) {
    return tools::Fail(e.what());
  }
}

using MetricsFactory =
    std::function<std::shared_ptr<metrics_service::Service>(const tools::logging::Logger&)>;

struct Running {
  RecordingLogger log{tools::logging::Level::kInfo};
  RecordingLogger service_log{tools::logging::Level::kInfo};
  std::shared_ptr<RecordingLogger> recovery_log =
      std::make_shared<RecordingLogger>(tools::logging::Level::kInfo);
  std::shared_ptr<SlowModuleApi> api = std::make_shared<SlowModuleApi>();
  std::shared_ptr<Server> server;
  std::future<tools::Status> serving;
  tools::Context base;
  tools::CancelFunc cancel;

  // metrics builds the metrics service over the service log (the program's own when empty).
  explicit Running(ServerSettings settings = {}, MetricsFactory metrics = {}) {
    tools::VersionText = "1.1.0\n";
    auto rest = rest_service::NewRestService(service_log);
    std::shared_ptr<metrics_service::Service> metrics_svc =
        metrics ? metrics(service_log) : metrics_service::NewService(service_log);
    RouterOptions options;
    options.ServerName = "questdb-extractor";
    options.RequestLogger = &log;
    options.RecoveryLogger = recovery_log;
    auto engine = NewRouter(
        Deps{health_check::NewHandler(), api, metrics::NewHandler(metrics_svc, rest)}, options);
    server = std::make_shared<Server>(engine, settings, log);
    std::tie(base, cancel) = tools::Context::Background().WithCancel();
    serving = std::async(std::launch::async, [this] { return server->Start(base); });
    for (int i = 0; i < 500 && server->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  ~Running() {
    auto [ctx, c] = tools::Context::Background().WithTimeout(5s);
    (void)server->Shutdown(ctx);
    c();
    cancel();
    if (serving.valid()) serving.wait();
  }
};

TEST(Server, ServesLogsListeningAndEndsWithTheClosedErrorAfterShutdown) {
  Running r;
  ASSERT_NE(r.server->Port(), 0);
  auto resp = Request(r.server->Port(), "GET", "/api/health-check");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "{\"version\":\"1.1.0\\n\",\"success\":1}");
  EXPECT_EQ(resp->content_type, "application/json; charset=utf-8");
  auto lines = r.log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "HTTP server listening on 127.0.0.1:0");

  auto [ctx, c] = tools::Context::Background().WithTimeout(5s);
  ASSERT_TRUE(r.server->Shutdown(ctx));
  c();
  auto st = r.serving.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "HttpServer Start ListenAndServe failed: http: Server closed");
}

// A configured port that does not fit a TCP port fails the start naming the
// key and the value as configured, never listening on what is left of it.
TEST(Server, APortOutOfRangeFailsTheStartNamingIt) {
  for (std::uint32_t port : {65536u, 70000u, 4294967295u}) {
    SCOPED_TRACE(port);
    RecordingLogger log{tools::logging::Level::kInfo};
    auto engine = NewRouter(Deps{health_check::NewHandler(), std::make_shared<SlowModuleApi>(),
                                 metrics::NewHandler(metrics_service::NewService(log),
                                                     rest_service::NewRestService(log))},
                            RouterOptions{});
    Server server(engine, ServerSettings{.Port = port}, log);
    auto st = server.Start(tools::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "HttpServer Start ListenAndServe failed: http.port " +
                                     std::to_string(port) + " out of range 0-65535");
    EXPECT_EQ(server.Port(), 0);
  }
}

class ThrowingMetrics : public metrics_service::Service {
 public:
  tools::Result<metrics_service::Desc> DoStats(const tools::Context&) override {
    throw std::runtime_error("the reader broke");
  }
  std::optional<metrics_service::Desc> TryStats() override {
    throw std::runtime_error("the reader broke");
  }
};

// The metrics route runs on the server's I/O thread, where nothing may log or
// wait: its failures are answered and logged from a worker, with the answer
// the worker path gives.
TEST(Server, MetricsFailuresAreAnsweredAndLoggedFromAWorker) {
  // A process whose CPU time can be read but not its memory.
  auto root =
      std::filesystem::temp_directory_path() / ("metrics-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / std::to_string(::getpid()));
  {
    // A /proc file shows a size of 0: its text is read, not copied.
    std::ifstream in("/proc/self/stat");
    std::ofstream(root / std::to_string(::getpid()) / "stat") << in.rdbuf();
  }
  struct Case {
    std::string name;
    MetricsFactory metrics;
    int status;
    std::string body_start;
    std::string logged;  // the start of the line logged for the failure
  };
  const std::vector<Case> cases = {
      {"no process handle",
       [](const tools::logging::Logger& l) {
         return metrics_service::NewServiceFor(l, "/nonexistent", ::getpid());
       },
       500, R"({"Type":"internal server error")",
       "rest-service ResponseError: metrics_service Service DoStats NewProcess failed"},
      {"memory cannot be read",
       [&](const tools::logging::Logger& l) {
         return metrics_service::NewServiceFor(l, root.string(), ::getpid());
       },
       200, R"({"cpu":0,"memory":0})",
       "metrics_service Service DoStats selfProcessInfo.MemoryPercent failed"},
      {"reader throws",
       [](const tools::logging::Logger&) { return std::make_shared<ThrowingMetrics>(); }, 500,
       R"({"Message":"internal server error"})", "[Recovery]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Running r({}, tc.metrics);
    ASSERT_NE(r.server->Port(), 0);
    auto resp = Request(r.server->Port(), "GET", "/api/v1/metrics");
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, tc.status);
    EXPECT_TRUE(resp->body.starts_with(tc.body_start)) << resp->body;
    std::vector<std::string> lines, threads;
    for (const RecordingLogger* l : {&r.service_log, r.recovery_log.get()}) {
      for (const auto& line : l->Lines()) lines.push_back(line.message);
      for (const auto& name : l->Threads()) threads.push_back(name);
    }
    bool found = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(threads[i], tools::http::kIOThreadName) << lines[i];
      if (lines[i].find(tc.logged) != std::string::npos) {
        found = true;
        EXPECT_EQ(threads[i], "http-worker") << lines[i];
      }
    }
    EXPECT_TRUE(found) << "no line " << tc.logged;
  }
  std::filesystem::remove_all(root);
}

TEST(Server, ListenFailureIsReturnedAtOnce) {
  Running first;
  ASSERT_NE(first.server->Port(), 0);
  RecordingLogger log{tools::logging::Level::kInfo};
  ServerSettings s;
  s.Port = first.server->Port();
  Server second(tools::http::NewEngine(), s, log);
  auto st = second.Start(tools::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("HttpServer Start ListenAndServe failed: "))
      << st.error().Text();
  EXPECT_NE(st.error().Text(), "HttpServer Start ListenAndServe failed: http: Server closed");
}

TEST(Server, GracefulShutdownLetsTheSlowRequestFinish) {
  Running r;
  auto slow = std::async(std::launch::async, [&] {
    return Request(r.server->Port(), "POST", "/api/v1/check-connection");
  });
  r.api->started.get_future().wait();
  auto [ctx, c] = tools::Context::Background().WithTimeout(10s);
  auto shutdown =
      std::async(std::launch::async, [&, ctx = ctx] { return r.server->Shutdown(ctx); });
  // New connections are refused while the request in flight still runs.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  r.api->release.set_value();
  auto resp = slow.get();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "done");
  EXPECT_TRUE(shutdown.get());
  c();
  EXPECT_FALSE(r.serving.get());
}

TEST(Server, MaxHeaderSizeIsInMebibytes) {
  // 2 MiB, twice the server's own default: a header past the default must
  // still pass.
  ServerSettings s;
  s.MaxHeaderSize = 2;
  Running r(s);
  auto small = Request(r.server->Port(), "GET", "/api/health-check", std::string(2000 * 1024, 'a'));
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->status, 200);
  auto big = Request(r.server->Port(), "GET", "/api/health-check", std::string(2100 * 1024, 'a'));
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->status, 431);
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// However many clients are slow to take the API page's script, the program
// holds no copy of it: every connection is served from the one in the binary.
TEST(Server, SlowClientsOfTheApiPageShareOneCopyOfIt) {
  Running r;
  const std::string_view bundle = extractor::docs::FindAsset("swagger-ui-bundle.js")->Bytes;
  ASSERT_GT(bundle.size(), 1u << 20);
  const std::string request = "GET /swagger/swagger-ui-bundle.js HTTP/1.1\r\nHost: t\r\n\r\n";
  constexpr int kClients = 4;
  struct Slow {
    int fd = -1;
    std::string got;
    ~Slow() {
      if (fd >= 0) ::close(fd);
    }
    bool ReadUntil(std::size_t size) {
      char buf[65536];
      while (got.size() < size) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    }
  };
  tools::testing::CountAllocationsFrom(1 << 20);
  std::vector<std::unique_ptr<Slow>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<Slow>();
    c->fd = tools::testing::ConnectLoopback(r.server->Port(), 30s, 4096);
    ASSERT_GE(c->fd, 0);
    // Pipelined, as a browser may: the second waits behind the first.
    const std::string twice = request + request;
    ASSERT_EQ(::send(c->fd, twice.data(), twice.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(twice.size()));
    // Bytes of the answer have left: the rest waits as long as the client
    // does not read on.
    ASSERT_TRUE(c->ReadUntil(1));
    clients.push_back(std::move(c));
  }
  EXPECT_EQ(tools::testing::CountedAllocations(), 0u);
  tools::testing::CountAllocationsFrom(0);
  for (auto& c : clients) {
    const auto head_end = [&] { return c->got.find("\r\n\r\n"); };
    ASSERT_TRUE(c->ReadUntil(1024));
    ASSERT_NE(head_end(), std::string::npos);
    const std::size_t body_at = head_end() + 4;
    ASSERT_TRUE(c->ReadUntil(body_at + bundle.size()));
    EXPECT_NE(c->got.substr(0, body_at).find("Content-Length: " + std::to_string(bundle.size())),
              std::string::npos);
    EXPECT_TRUE(std::string_view(c->got).substr(body_at, bundle.size()) == bundle);
  }
}

TEST(Server, ApiPageRendersTheOperationsInHeadlessChromium) {
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0)
      << "chromium is not installed (scripts/install-deps.sh)";
  Running r;
  // The page's largest file arrives whole over a real connection.
  auto bundle = Request(r.server->Port(), "GET", "/swagger/swagger-ui-bundle.js");
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_EQ(bundle->status, 200);
  EXPECT_EQ(bundle->body.size(), extractor::docs::FindAsset("swagger-ui-bundle.js")->Bytes.size());

  namespace fs = std::filesystem;
  const std::vector<std::string> wanted = {"/api/health-check",
                                           "/api/v1/check-connection",
                                           "/api/v1/get-columns",
                                           "/api/v1/get-dsn",
                                           "/api/v1/get-rows",
                                           "/api/v1/info",
                                           "/api/v1/load-data",
                                           "CheckConnection",
                                           "LoadData",
                                           "Проверка доступности сервиса"};
  auto rendered = [&](const std::string& dom) {
    for (const auto& w : wanted) {
      if (dom.find(w) == std::string::npos) return false;
    }
    return true;
  };
  // The page renders after its script has fetched the document; a loaded
  // machine gets a longer budget before the test gives up.
  std::string dom;
  for (int budget : {15000, 40000}) {
    fs::path profile =
        fs::temp_directory_path() / ("chromium-profile-" + std::to_string(::getpid()));
    fs::create_directories(profile);
    std::string cmd =
        "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic "
        "--no-first-run --disable-background-networking --disable-component-update --disable-sync "
        "--disable-dev-shm-usage --virtual-time-budget=" +
        std::to_string(budget) + " --user-data-dir=" + profile.string() +
        " --dump-dom http://127.0.0.1:" + std::to_string(r.server->Port()) +
        "/swagger/index.html 2>/dev/null";
    dom = RunCommand(cmd);
    fs::remove_all(profile);
    if (rendered(dom)) break;
  }
  ASSERT_FALSE(dom.empty()) << "chromium printed nothing";
  for (const auto& want : wanted)
    EXPECT_NE(dom.find(want), std::string::npos) << want << " not rendered";
}

}  // namespace
}  // namespace extractor::http
