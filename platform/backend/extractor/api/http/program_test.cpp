// Whole-program tests: start the built questdb-extractor, talk to it over
// HTTP and signal it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tools/core/error.hpp"
#include "tools/testing/program/program_test_support.hpp"

// The process environment; the constructor of Program copies it into the child, minus the plugin's
// own variables.
extern char** environ;

namespace extractor::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;

// ZT_BIN_DIR, or the bin folder of the build tree that holds this test.
fs::path ProgramPath(const std::string& name) {
  // An empty ZT_BIN_DIR counts as unset.
  if (const char* dir = std::getenv("ZT_BIN_DIR"); dir != nullptr && *dir != '\0')
    return fs::path(dir) / name;
  std::error_code ec;
  // Walks up from the directory of the running test binary, read from /proc/self/exe, and takes
  // the first ancestor that holds bin/<name>; the root itself is never tried. If the link cannot
  // be read, the path is empty and the loop does not run.
  for (fs::path p = fs::read_symlink("/proc/self/exe", ec).parent_path();
       !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "bin" / name)) return p / "bin" / name;
  }
  // A relative fallback, so the test's existence assertion prints where it looked.
  return fs::path("bin") / name;
}

// Status code and body of one HTTP reply.
struct Answer {
  int status = 0;
  std::string body;
};

// One blocking request on a fresh connection. Any connect, write or read exception becomes a
// failed Result carrying its message, so the caller can poll before the server listens.
tools::Result<Answer> Call(std::uint16_t port, beast::http::verb verb, const std::string& target,
                           const std::string& body = "") {
  try {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    // 11 is Beast's encoding of HTTP/1.1.
    beast::http::request<beast::http::string_body> req{verb, target, 11};
    req.set(beast::http::field::host, "127.0.0.1");
    req.set(beast::http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so an empty body sends 0.
    req.prepare_payload();
    beast::http::write(sock, req);
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> resp;
    beast::http::read(sock, buf, resp);
    return Answer{static_cast<int>(resp.result_int()), resp.body()};
  } catch (const std::exception& e) {
    return tools::Fail(e.what());
  }
}

// Spawns the binary with a controlled environment and owns the child until it is reaped.
class Program {
 public:
  Program(const fs::path& binary, std::uint16_t port, std::uint16_t discovery_port,
          const fs::path& dir) {
    out_ = dir / "program.out";
    std::vector<std::string> env;
    // Drops every inherited variable with the plugin's prefix, so only the settings pushed below
    // reach the child.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("ZENTRAVELA_PLUGIN_QUESTDB_")) continue;
      env.emplace_back(*e);
    }
    env.push_back("ZENTRAVELA_PLUGIN_QUESTDB_HTTP_PORT=" + std::to_string(port));
    env.push_back("ZENTRAVELA_PLUGIN_QUESTDB_HTTP_HOST=127.0.0.1");
    // Registration goes to a closed port and keeps retrying meanwhile.
    env.push_back("ZENTRAVELA_PLUGIN_QUESTDB_DISCOVERY_URL=http://127.0.0.1:" +
                  std::to_string(discovery_port));
    env.push_back("ZENTRAVELA_PLUGIN_QUESTDB_LOG_LOG_FILE=" + (dir / "program.log").string());
    // The test does not write none.json; the child's settings here come from the environment.
    std::vector<std::string> args = {binary.string(), "--config", (dir / "none.json").string(),
                                     "run"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes to out_, truncated; the next action points stderr at the same file,
    // so Output shows both.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // started_ records only whether the spawn call succeeded; pid_ stays -1 when it failed.
    started_ = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    // Kills and reaps a child that WaitExit has not reaped, so a failed assertion leaves neither a
    // running program nor a zombie.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return started_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit within the bound.
  int WaitExit(std::chrono::seconds bound) {
    // Polls with WNOHANG every 20 ms. A normal exit returns its code; death by a signal gives 128
    // plus the signal, for example SIGKILL (9) gives 137.
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Output() const {
    // Rereads the whole file on each call, so it shows the output written so far.
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
  fs::path out_;
};

TEST(Program, SigtermDuringASlowRequestAnswersItThenExitsZero) {
  fs::path binary = ProgramPath("questdb-extractor");
  ASSERT_TRUE(fs::exists(binary)) << binary
                                  << " is missing: build the questdb-extractor target first";
  // A directory per test process id, so concurrent runs on one host do not share files.
  fs::path dir = fs::temp_directory_path() / ("extractor-program-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // A database address that accepts connections and never answers: the
  // check-connection request stays in flight.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens, but nothing ever reads from or
  // writes to the accepted socket.
  asio::ip::tcp::acceptor black_hole(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t db_port = black_hole.local_endpoint().port();

  tools::testing::HeldPorts ports;
  const std::uint16_t port = ports.Take();
  // The second port taken becomes the discovery address.
  Program program(binary, port, ports.Take(), dir);
  ASSERT_TRUE(program.Started());
  bool up = false;
  // Up to 300 attempts 50 ms apart, about 15 s, while the program starts its server.
  for (int i = 0; i < 300 && !up; ++i) {
    auto r = Call(port, beast::http::verb::get, "/api/health-check");
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "the program does not answer; its output:\n" << program.Output();

  std::string body =
      R"({"connect_fields":[{"name":"host","value":"127.0.0.1"},{"name":"port","value":")" +
      std::to_string(db_port) +
      R"("},{"name":"login","value":"u"},{"name":"password","value":"p"},{"name":"database","value":"d"}]})";
  // Runs on its own thread because the call blocks until the program answers.
  auto slow = std::async(std::launch::async, [&] {
    return Call(port, beast::http::verb::post, "/api/v1/check-connection", body);
  });
  // The request is in flight once the program has dialled the database; the
  // accepted connection stays open and silent.
  asio::ip::tcp::socket dialled(io);
  black_hole.async_accept(dialled, [](const boost::system::error_code&) {});
  // run_for returns once the accept completes, since no other work is queued, or after 30 s.
  // dialled is open only if the program connected.
  io.run_for(30s);
  ASSERT_TRUE(dialled.is_open()) << "the request never reached the database\n" << program.Output();
  // A zero-length wait that times out shows the request is still unanswered when SIGTERM is sent.
  ASSERT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the request was not slow";
  program.Signal(SIGTERM);

  auto answer = slow.get();
  ASSERT_TRUE(answer) << "the request in flight got no answer: " << answer.error().Text() << "\n"
                      << program.Output();
  // Any parsed status is accepted; the check is only that an HTTP reply arrived rather than a
  // dropped connection.
  EXPECT_NE(answer->status, 0);
  // Returns -1 if the program has not exited within 25 s, which fails the next expectation.
  int status = program.WaitExit(25s);
  std::string out = program.Output();
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("HTTP server listening on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << out;
  // The program's output must include this component line, quotes escaped as written.
  EXPECT_NE(out.find(R"(component: \"httpServer\" (order: 2))"), std::string::npos) << out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace extractor::http
