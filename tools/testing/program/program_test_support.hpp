#pragma once
// Test support for whole-program tests: starts a built binary with a clean environment and collects
// its output, and talks to it over loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/testing/fake-http/held_ports.hpp"
#include "tools/testing/fake-http/loopback.hpp"

namespace tools::testing {

// How long a test waits for a program's start, answer, line or exit: only a
// fault takes this long. A sanitizer build started by several tests at once
// on a busy machine can take ten seconds to come up.
inline constexpr std::chrono::seconds kProgramWait{60};

// The directory of the built programs: ZT_BIN_DIR, or <build>/bin found from
// the test binary's own location (<build>/pkg/...).
inline std::string BinDir() {
  if (const char* dir = std::getenv("ZT_BIN_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto pos = self.rfind("/pkg/");
  return pos == std::string::npos ? std::string("bin") : self.substr(0, pos) + "/bin";
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory under the temporary directory, named from prefix,
// removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment of a run that shares no port with anything else: the HTTP
// server on http_port, discovery and the broker on held ports where nothing
// listens (registration keeps retrying), the log file at log_file.
inline std::map<std::string, std::string> IsolatedRunEnv(const std::string& env_prefix,
                                                         std::uint16_t http_port,
                                                         const std::filesystem::path& log_file,
                                                         HeldPorts& ports) {
  return {{"PATH", "/usr/bin:/bin"},
          {env_prefix + "_HTTP_PORT", std::to_string(http_port)},
          {env_prefix + "_LOG_LOG_FILE", log_file.string()},
          {env_prefix + "_DISCOVERY_URL", ports.TakeUrl()},
          {env_prefix + "_RABBIT_MQ_PORT", std::to_string(ports.Take())}};
}

// What is missing from the console output of an extractor stopped by a
// signal (empty when nothing is): each shutdown hook's report, the
// deregistration's before the HTTP server's, and the HTTP server's closing
// line.
inline std::string MissingStopLines(const std::string& out) {
  const auto reg = out.find("for component: \\\"serviceRegistry\\\" (order: 1)");
  const auto http = out.find("for component: \\\"httpServer\\\" (order: 2)");
  std::string missing;
  if (reg == std::string::npos) missing += "no report of the serviceRegistry hook\n";
  if (http == std::string::npos) missing += "no report of the httpServer hook\n";
  if (reg != std::string::npos && http != std::string::npos && reg > http) {
    missing += "the httpServer hook reported before the serviceRegistry hook\n";
  }
  if (out.find("HttpServer Start ListenAndServe failed: http: Server closed") ==
      std::string::npos) {
    missing += "no closing line of the HTTP server\n";
  }
  return missing;
}

// A minimal HTTP/1.1 GET over loopback; the status code (-1 when nothing
// answered) and the body.
inline std::pair<int, std::string> HttpGet(std::uint16_t port, const std::string& target) {
  // Only a program that stopped answering takes the receive time-out.
  const int fd = ConnectLoopback(port, std::chrono::seconds(60));
  if (fd < 0) return {-1, ""};
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (resp.size() < 12) return {-1, resp};
  auto body = resp.find("\r\n\r\n");
  return {std::stoi(resp.substr(9, 3)), body == std::string::npos ? "" : resp.substr(body + 4)};
}

// Asks target until it answers status, for at most timeout.
inline bool WaitForStatus(std::uint16_t port, const std::string& target, int status,
                          std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (HttpGet(port, target).first != status) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The two lines the echo command prints before the configuration.
inline std::string EchoHeader(const std::string& env_prefix, const std::string& config_path) {
  return "ENV prefix: " + env_prefix + " \nDefault config path: " + config_path + "\n";
}

// The start of the echoed JSON configuration that every program on the frame
// shares: the embedding, the discovery and the HTTP sections.
inline std::string EchoJsonStart(int http_port) {
  return R"({
    "ConfigEmbedding": {},
    "DiscoveryID": 0,
    "discovery": {
        "url": "http://127.0.0.1:6011"
    },
    "http": {
        "host": "127.0.0.1",
        "max_header_size": 0,
        "max_multipart_body_size": 0,
        "port": )" +
         std::to_string(http_port) + R"(,
        "read_timeout": 0,
        "write_timeout": 0
    },
)";
}

// Where a started program's console goes: files the test reads, or pipes
// whose reader has gone (as after `program run | head`), for standard output
// alone or for both.
enum class Console { kFiles, kStdoutReaderGone, kBothReadersGone };

// One started program whose standard output and error go to files (or to a
// pipe whose reader has gone; Stdout() or Stderr() is empty then).
class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::filesystem::path& dir,
          Console console = Console::kFiles)
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int gone[2] = {-1, -1};
    if (console != Console::kFiles && ::pipe2(gone, O_CLOEXEC) == 0) ::close(gone[0]);
    if (gone[1] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, gone[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (gone[1] >= 0 && console == Console::kBothReadersGone) {
      posix_spawn_file_actions_adddup2(&fa, gone[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // The child starts with default signal handling whatever the test set up
    // (a write to a pipe whose reader has gone ends it, unless it says otherwise).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGTERM);
    sigaddset(&dfl, SIGPIPE);
    sigaddset(&dfl, SIGXFSZ);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    if (gone[1] >= 0) ::close(gone[1]);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }

  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status once the process has ended within timeout; -signal when
  // a signal ended it.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  // Waits until standard output holds text.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Stdout().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits until standard error holds text count times.
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout,
                  std::size_t count = 1) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string err = Stderr();
      std::size_t n = 0;
      for (auto pos = err.find(text); pos != std::string::npos; pos = err.find(text, pos + 1)) ++n;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string Stdout() const { return ReadAll(out_); }
  std::string Stderr() const { return ReadAll(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Out of descriptors, as under a low `ulimit -n`, in a running program that
// serves on port: its descriptor limit is lowered so that none is left, a
// request comes on a new connection, and the failed accept must reach the
// program's log file and its console as an error line of its logger, with
// fields (its logger's, such as " instanceID=0 serviceName=x "); with the
// limit given back, the waiting request must be answered. What went wrong
// (empty when nothing did). While no descriptor is to be had, the
// sanitizers' own checks fail too (they probe memory through a pipe, and a
// failed probe is reported as a fault): the program should have nothing else
// to do meanwhile, its registration held in a wait, say.
inline std::string OutOfDescriptorsFaults(const Process& p, std::uint16_t port,
                                          const std::filesystem::path& log_file,
                                          const std::string& fields) {
  const std::string failed =
      "logLevel=error message=\"http Server accept failed: Too many open files\"";
  rlimit old{};
  if (::prlimit(p.Pid(), RLIMIT_NOFILE, nullptr, &old) != 0) return "cannot read the limit\n";
  // Standard input, output and error hold the descriptors below 3.
  const rlimit none{3, old.rlim_max};
  if (::prlimit(p.Pid(), RLIMIT_NOFILE, &none, nullptr) != 0) return "cannot lower the limit\n";
  std::string faults;
  // The kernel completes the connection; it waits in the backlog.
  const int fd = ConnectLoopback(port, kProgramWait);
  const std::string req =
      "GET /api/health-check HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (fd < 0 || ::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    faults += "no connection\n";
  }
  std::string file;
  for (auto until = std::chrono::steady_clock::now() + kProgramWait;
       file.find(failed) == std::string::npos && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    file = ReadAll(log_file);
  }
  if (::prlimit(p.Pid(), RLIMIT_NOFILE, &old, nullptr) != 0) faults += "cannot restore the limit\n";
  if (fd >= 0) {
    std::string resp;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (!resp.starts_with("HTTP/1.1 200")) faults += "the waiting request got: " + resp + "\n";
  }
  const auto at = file.find(failed);
  if (at == std::string::npos) return faults + "no failed accept in the log file\n";
  const auto begin = file.rfind('\n', at) + 1;  // 0 when it is the first line
  const std::string line = file.substr(begin, file.find('\n', at) + 1 - begin);
  if (line.find(fields) == std::string::npos) faults += "not the logger's fields: " + line;
  if (p.Stdout().find(line) == std::string::npos) faults += "not on the console: " + line;
  return faults;
}

struct Outcome {
  int status = -1000;
  std::string out, err;
};

// Runs the program to its end (at most kProgramWait).
inline Outcome RunProgram(const std::string& binary, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const std::filesystem::path& dir) {
  Process p(binary, args, env, dir);
  Outcome o;
  if (!p.Started()) return o;
  auto st = p.WaitExit(kProgramWait);
  o.status = st ? *st : -1000;
  o.out = p.Stdout();
  o.err = p.Stderr();
  return o;
}

}  // namespace tools::testing
