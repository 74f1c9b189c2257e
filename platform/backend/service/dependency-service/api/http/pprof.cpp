// Runtime profiling routes. CPU profiles come from gperftools and are read by
// the standard pprof tools, which resolve addresses through /symbol.

#include <dlfcn.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/backend/service/dependency-service/api/http/router.hpp"

namespace depsvc::http {

namespace {

using tools::http::RequestContext;

// Longest CPU profile a request may ask for.
constexpr long kMaxProfileSeconds = 600;

// A single process-wide mutex, created on first use, allows only one CPU profile at a time.
std::mutex& ProfileMutex() {
  static std::mutex mu;
  return mu;
}

void Index(RequestContext& c) {
  c.Data(200, "text/html; charset=utf-8",
         "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
         "Profiles:<br>\n<ul>\n"
         "<li><a href=\"profile\">profile</a>: CPU profile. You can specify the duration in the "
         "seconds "
         "GET parameter.</li>\n"
         "<li><a href=\"cmdline\">cmdline</a>: The command line invocation of the current "
         "program.</li>\n"
         "<li><a href=\"symbol\">symbol</a>: Symbols of program addresses.</li>\n"
         "</ul>\n</body>\n</html>\n");
}

// /proc/self/cmdline separates arguments with NUL bytes. Only the trailing NUL is dropped; the
// inner separators are sent as they are.
void Cmdline(RequestContext& c) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string args = s.str();
  if (!args.empty() && args.back() == '\0') args.pop_back();
  c.Header("X-Content-Type-Options", "nosniff");
  c.Data(200, "text/plain; charset=utf-8", args);
}

void Profile(RequestContext& c) {
  long seconds = 30;
  if (auto q = c.GetQuery("seconds")) {
    long v = 0;
    auto [p, ec] = std::from_chars(q->data(), q->data() + q->size(), v);
    // The whole value must parse as a positive number, or the 30-second default stands. For
    // example, "10s" and "0" both give 30.
    if (ec == std::errc() && p == q->data() + q->size() && v > 0) seconds = v;
  }
  c.Header("X-Content-Type-Options", "nosniff");
  // Too-long requests are turned away before the lock is tried.
  if (seconds > kMaxProfileSeconds) {
    c.String(400, fmt::format("profile duration exceeds {} seconds", kMaxProfileSeconds));
    return;
  }
  // try_to_lock makes a second concurrent request fail with 500 at once instead of waiting.
  std::unique_lock run(ProfileMutex(), std::try_to_lock);
  if (!run.owns_lock()) {
    c.String(500, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  // The error-code form: a TMPDIR that names no folder is an answer, not an exception.
  std::error_code tmp_ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(tmp_ec);
  if (tmp_ec) {
    c.String(500, "Could not enable CPU profiling: temporary folder: " + tmp_ec.message());
    return;
  }
  const std::string file =
      (tmp / fmt::format("dependency-service-cpu-{}.prof", ::getpid())).string();
  // ProfilerStart returns 0 when it cannot start.
  if (ProfilerStart(file.c_str()) == 0) {
    c.String(500, "Could not enable CPU profiling: profiler could not start");
    return;
  }
  // Ends early when the caller leaves or the server shuts down.
  std::mutex m;
  std::condition_variable_any cv;
  {
    auto [ctx, cancel] = c.Ctx().WithTimeout(std::chrono::seconds(seconds));
    std::unique_lock lock(m);
    // The predicate is never true, so Wait returns only when ctx ends, either at the timeout or
    // when the request's context is cancelled.
    ctx.Wait(cv, lock, [] { return false; });
    // Releases the timer as soon as the wait is over.
    cancel();
  }
  // Profiling is stopped before the file is read, so the read sees the finished profile.
  ProfilerStop();
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::error_code ec;
  // The error-code form keeps a failed delete from affecting the answer.
  std::filesystem::remove(file, ec);
  c.Header("Content-Disposition", "attachment; filename=\"profile\"");
  c.Data(200, "application/octet-stream", s.str());
}

// GET: the symbol count line pprof asks first; POST: one "addr name" line per
// address of the "+"-separated body.
void Symbol(RequestContext& c) {
  c.Header("X-Content-Type-Options", "nosniff");
  // A nonzero count tells pprof that symbols can be looked up here.
  std::string out = "num_symbols: 1\n";
  if (c.Method() == "POST") {
    std::string_view body = c.Body();
    std::size_t i = 0;
    // The `<=` test still handles the word after the last '+', or the whole body when it has none.
    // An empty body gives one empty word, which fails to parse.
    while (i <= body.size()) {
      std::size_t j = body.find('+', i);
      if (j == std::string_view::npos) j = body.size();
      std::string_view word = body.substr(i, j - i);
      if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
      std::uintptr_t addr = 0;
      // The hex number must fill the whole word, after an optional 0x or 0X.
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
      if (ec == std::errc() && p == word.data() + word.size()) {
        Dl_info info{};
        // Addresses that dladdr cannot resolve to a name are left out of the answer.
        if (::dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
          out += fmt::format("{:#x} {}\n", addr, info.dli_sname);
        }
      }
      // When j is body.size(), i moves past the end and the loop ends.
      i = j + 1;
    }
  }
  c.Data(200, "text/plain; charset=utf-8", out);
}

}  // namespace

void registerPProf(tools::http::Engine& engine) {
  auto g = engine.Group("/debug/pprof");
  g.GET("/", &Index);
  g.GET("/cmdline", &Cmdline);
  g.GET("/profile", &Profile);
  g.GET("/symbol", &Symbol);
  g.POST("/symbol", &Symbol);
}

}  // namespace depsvc::http
