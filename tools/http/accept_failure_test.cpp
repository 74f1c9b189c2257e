#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/http/http_test_support.hpp"
#include "tools/testing/fake-http/recording_logger.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

int HighestOpenDescriptor() {
  int highest = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  return highest;
}

// Out of descriptors, as under a low `ulimit -n`: the failed accept is logged
// (not for every try), the open connections are served on, and the waiting
// connection is accepted once a descriptor comes free.
TEST(HttpServer, OutOfDescriptorsIsLoggedAndServingGoesOn) {
  auto log = std::make_shared<tools::testing::RecordingLogger>();
  auto e = NewEngine();
  e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  ServerConfig cfg;
  cfg.error_log = log;
  ServerFixture f(e, cfg);
  Client open(f.Port(), 30s);
  ASSERT_TRUE(open.Send(Get("/ok")));
  ASSERT_EQ(open.ReadResponse().body, "ok");

  // The sanitizer checks the object type of a virtual call once per type,
  // with a pipe: the calls that report the failure are checked now, while
  // descriptors are there to take.
  const logging::Logger& as_logger = *log;
  (void)as_logger.Enabled(logging::Level::kError);
  (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();

  // Every descriptor below a lowered limit taken by placeholders.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(HighestOpenDescriptor() + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> placeholders;
  for (int fd; (fd = ::dup(0)) >= 0;) placeholders.push_back(fd);
  auto free_one = [&] {
    ::close(placeholders.back());
    placeholders.pop_back();
  };
  // The client's socket takes the only free one; the server has none left.
  free_one();
  const auto exhausted_at = std::chrono::steady_clock::now();
  Client waiting(f.Port(), 30s);
  ASSERT_TRUE(waiting.Connected());
  ASSERT_TRUE(waiting.Send(Get("/ok")));

  bool logged = false;
  for (auto end = exhausted_at + 10s; !logged && std::chrono::steady_clock::now() < end;) {
    logged = !log->Lines().empty();
    if (!logged) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(logged) << "nothing logged";
  ASSERT_TRUE(open.Send(Get("/ok")));
  EXPECT_EQ(open.ReadResponse().body, "ok");
  const auto lines = log->Lines();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - exhausted_at)
                           .count();
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().message.starts_with("http Server accept failed: Too many open files"))
      << lines.front().message;
  EXPECT_EQ(lines.front().level, logging::Level::kError);

  free_one();
  auto r = waiting.ReadResponse();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "ok");

  for (int fd : placeholders) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace tools::http
