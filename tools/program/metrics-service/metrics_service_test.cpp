/*
 * These tests drive the service over a temporary /proc look-alike and a clock moved by hand, so
 * CPU percentages and memory shares come out as exact, predictable numbers. Each test builds a
 * FakeProc, writes the stat, statm and meminfo files it needs, creates the service with
 * NewServiceFor on that root and FakeNow, then calls DoStats and checks the result and the lines
 * the RecordingLogger caught. The last test instead reads the real process through NewService.
 */
#include "tools/program/metrics-service/metrics_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "tools/testing/recording-logger/recording_logger.hpp"

namespace tools::program::metrics_service {
namespace {

namespace fs = std::filesystem;

using tools::testing::RecordingLogger;

// A clock the test moves by hand.
Clock::time_point g_now{};
// Returns the shared g_now, so each test that depends on elapsed time sets g_now before creating
// the service and advances it between readings.
Clock::time_point FakeNow() {
  return g_now;
}

// A /proc look-alike with one process, 4242.
class FakeProc {
 public:
  FakeProc() {
    // The process id and a per-process counter keep the directories of concurrent test runs and of
    // successive FakeProc objects apart.
    root_ = fs::temp_directory_path() /
            ("metrics-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
    // 1,000,000 kB of physical memory is the base that every memory share in these tests is taken
    // against.
    Write("meminfo", "MemTotal:        1000000 kB\nMemFree:          500000 kB\n");
  }
  ~FakeProc() { fs::remove_all(root_); }

  void AddProcess() { fs::create_directories(root_ / "4242"); }
  // utime and stime in clock ticks; the name holds blanks and a ')' as real ones may.
  void SetCpu(std::uint64_t utime, std::uint64_t stime, std::uint64_t blkio = 0) {
    // The name "(a) b)" holds a blank and an inner ')', so the parser has to split at the last
    // ')'; counted from the pid as field 1, utime lands on field 14 and stime on field 15, and the
    // fixed tail ends at field 24.
    std::string s = "4242 (a) b) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) + " " +
                    std::to_string(stime) + " 0 0 20 0 1 0 100 1000 10";
    // fill up to field 41, then field 42 (delayacct_blkio_ticks)
    for (int field = 25; field <= 41; ++field) s += " 0";
    s += " " + std::to_string(blkio) + "\n";
    Write("4242/stat", s);
  }
  void SetResidentPages(std::uint64_t pages) {
    // statm's second field is the resident page count; the others are fillers.
    Write("4242/statm", "100 " + std::to_string(pages) + " 5 1 0 9 0\n");
  }
  void Write(const std::string& name, const std::string& text) {
    // Truncating replaces the whole file, so a later SetCpu or Write wipes the earlier content
    // instead of appending to it.
    std::ofstream(root_ / name, std::ios::trunc) << text;
  }
  std::string Root() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

double Hz() {
  // Clock ticks per second, which turns the tick counts written to stat into seconds.
  return static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The first reading has no earlier sample to compare with, so it reports 0.
TEST(MetricsService, FirstReadingIsZeroThenUseSinceThePrevious) {
  FakeProc proc;
  proc.AddProcess();
  proc.SetCpu(100, 50);
  proc.SetResidentPages(1000);
  RecordingLogger log{tools::logging::Level::kInfo};
  g_now = Clock::time_point{} + std::chrono::seconds(100);
  auto svc = NewServiceFor(log, proc.Root(), 4242, &FakeNow);

  auto first = svc->DoStats(tools::Context::Background());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Cpu, 0);

  // Half a processor for two seconds: Hz ticks of CPU time over 2 s of wall time.
  proc.SetCpu(100 + static_cast<std::uint64_t>(Hz() / 2), 50 + static_cast<std::uint64_t>(Hz() / 2),
              0);
  // With Hz = 100, utime goes 100→150 and stime 50→100: 100 ticks is 1 s of CPU over 2 s of wall
  // time, so 50%.
  g_now += std::chrono::seconds(2);
  auto second = svc->DoStats(tools::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_NEAR(second->Cpu, 50.0, 1.0);

  // Block-I/O wait counts as CPU time; the sample replaced by the last reading is the base.
  proc.SetCpu(100 + static_cast<std::uint64_t>(Hz() / 2), 50 + static_cast<std::uint64_t>(Hz() / 2),
              static_cast<std::uint64_t>(Hz() * 2));
  // Only block-I/O wait moves, by 2·Hz ticks (2 s) over 1 s, giving 200%; the base is the second
  // reading, not the first, and a share above 100% is allowed.
  g_now += std::chrono::seconds(1);
  auto third = svc->DoStats(tools::Context::Background());
  ASSERT_TRUE(third);
  EXPECT_NEAR(third->Cpu, 200.0, 1.0);
  // Successful readings log nothing.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(MetricsService, TwoReadingsAtTheSameInstantGiveZeroNotNaN) {
  FakeProc proc;
  proc.AddProcess();
  proc.SetCpu(10, 10);
  proc.SetResidentPages(1);
  RecordingLogger log{tools::logging::Level::kInfo};
  g_now = Clock::time_point{} + std::chrono::seconds(5);
  auto svc = NewServiceFor(log, proc.Root(), 4242, &FakeNow);
  ASSERT_TRUE(svc->DoStats(tools::Context::Background()));
  proc.SetCpu(500, 500);
  // No wall time has passed, so the service has to report 0 rather than divide by zero, even
  // though the CPU ticks jumped.
  auto d = svc->DoStats(tools::Context::Background());
  ASSERT_TRUE(d);
  EXPECT_FALSE(std::isnan(d->Cpu));
  EXPECT_EQ(d->Cpu, 0);
  // The result is valid JSON (NaN could not be written at all).
  EXPECT_TRUE(tools::json::Marshal(*d));
}

TEST(MetricsService, MemoryIsResidentShareOfPhysicalMemory) {
  FakeProc proc;
  proc.AddProcess();
  proc.SetCpu(1, 1);
  // 256,000,000 bytes in pages is 250,000 kB, a quarter of the 1,000,000 kB MemTotal
  // (1,024,000,000 bytes), so 25%.
  long page = ::sysconf(_SC_PAGESIZE);
  // A quarter of 1,000,000 kB.
  proc.SetResidentPages(256000000ULL / static_cast<std::uint64_t>(page));
  RecordingLogger log{tools::logging::Level::kInfo};
  auto svc = NewServiceFor(log, proc.Root(), 4242, &FakeNow);
  auto d = svc->DoStats(tools::Context::Background());
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->Memory, 25.0, 0.01);
  // Computed in single precision, then widened.
  EXPECT_EQ(d->Memory, static_cast<double>(static_cast<float>(d->Memory)));
}

// Without the 4242 directory, construction logs one error, and DoStats returns an error until the
// process appears.
TEST(MetricsService, MissingProcessIsLoggedAtStartAndAnErrorUntilItAppears) {
  FakeProc proc;
  RecordingLogger log{tools::logging::Level::kInfo};
  auto svc = NewServiceFor(log, proc.Root(), 4242, &FakeNow);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, tools::logging::Level::kError);
  EXPECT_TRUE(lines[0].message.starts_with("metrics_service NewService NewProcess failed: "))
      << lines[0].message;

  auto d = svc->DoStats(tools::Context::Background());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Text().starts_with("metrics_service Service DoStats NewProcess failed: "))
      << d.error().Text();

  // Once the directory exists the next DoStats opens the handle itself, and that first successful
  // reading reports Cpu 0.
  proc.AddProcess();
  proc.SetCpu(1, 1);
  proc.SetResidentPages(1);
  d = svc->DoStats(tools::Context::Background());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Cpu, 0);
}

// An unreadable stat or meminfo does not fail DoStats: each part reports 0 and logs its own error,
// CPU first and memory second.
TEST(MetricsService, FailedReadingsAreLoggedAndReportZero) {
  FakeProc proc;
  proc.AddProcess();
  proc.SetCpu(1, 1);
  proc.SetResidentPages(1);
  RecordingLogger log{tools::logging::Level::kInfo};
  auto svc = NewServiceFor(log, proc.Root(), 4242, &FakeNow);
  proc.Write("4242/stat", "garbage\n");
  proc.Write("meminfo", "nothing useful\n");
  auto d = svc->DoStats(tools::Context::Background());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Cpu, 0);
  EXPECT_EQ(d->Memory, 0);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].message.starts_with(
      "metrics_service Service DoStats selfProcessInfo.Percent failed: "));
  EXPECT_TRUE(lines[1].message.starts_with(
      "metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: "));
}

TEST(MetricsService, OwnProcessShowsMemoryAndCpuWhenBusy) {
  RecordingLogger log{tools::logging::Level::kInfo};
  auto svc = NewService(log);
  auto first = svc->DoStats(tools::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Cpu, 0);
  EXPECT_GT(first->Memory, 0);
  EXPECT_LT(first->Memory, 100);
  // Burn a little CPU so the second reading has something to show.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // volatile keeps the busy loop from being optimized away, so real CPU time passes before the
  // second reading.
  volatile std::uint64_t x = 0;
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  auto second = svc->DoStats(tools::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_GT(second->Cpu, 0);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace tools::program::metrics_service
