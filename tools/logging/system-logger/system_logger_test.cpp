/*
 * Tests for the system logger's line format, sinks and process-wide logger, using RecordingHook to
 * collect each entry's rendered text and CaptureFd to catch what the logger writes to stderr or
 * stdout. The fixture fixes the time zone and hands out clocks that share one counter, so expected
 * lines can hold exact timestamps. Tests compare whole lines, check that sinks see the same bytes
 * and that a failing sink neither stops later ones nor stays silent, and replace the global logger
 * while threads log through it. They also cover panic, fatal exit, default initialisation to file
 * and console, and the line-buffering writer.
 */
#include "tools/logging/system-logger/system_logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/core/trace.hpp"

namespace tools::logging {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;
using ::testing::HasSubstr;

// A sink that keeps the lines it is given, or fails when told to.
class RecordingHook final : public hooks::Hook {
 public:
  // With fail set, every Fire returns an error and nothing is stored, which lets tests see how the
  // logger treats a failing sink.
  explicit RecordingHook(bool fail = false) : fail_(fail) {}
  std::vector<Level> Levels() const override { return hooks::AllLevels(); }
  // Renders the entry to its text line with Bytes; a rendering error is returned as is and nothing
  // is recorded.
  Status Fire(Entry& entry) override {
    if (fail_) return Fail("sink down");
    std::string line;
    if (auto st = entry.Bytes(line); !st) return st;
    // Hooks fire from several threads in the concurrency tests, so appends are serialised.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    return {};
  }
  // Returns a copy, so a test can read the lines while other threads go on logging.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  const bool fail_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs f with descriptor target pointing at a fresh temp file, then restores it and returns what
// was written there, so stderr or stdout output can be compared as text.
template <class F>
std::string CaptureFd(int target, F f) {
  char path[] = "/tmp/zt-capture-XXXXXX";
  int fd = mkstemp(path);
  // The dup keeps the original stream open so that dup2 at the restore step can put it back.
  int saved = dup(target);
  dup2(fd, target);
  f();
  dup2(saved, target);
  close(saved);
  close(fd);
  // The file is read only after the target is restored and both descriptors are closed.
  std::string out = ReadFile(path);
  unlink(path);
  return out;
}

class SystemLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time field is rendered in local time; pinning UTC makes "14:07:09" the same on every
    // host, and tzset makes the C library reread TZ.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // A clock that moves on by one millisecond per reading, from 14:07:09.123.
  // It owns its counter: the process-wide logger may keep it after the test.
  NowFunc Clock() {
    return [ticks = ticks_] { return TimePoint(milliseconds(1709647629123 + (*ticks)++)); };
  }
  // Every Clock() from one fixture captures this same counter, so all loggers built in a test draw
  // one shared sequence of readings.
  std::shared_ptr<std::atomic<int>> ticks_ = std::make_shared<std::atomic<int>>(0);
};

// Trace id bytes run from 0xa0 to 0xaf, which the expected lines show as a0a1a2…af.
SpanContext Span() {
  SpanContext span;
  for (int i = 0; i < 16; ++i) span.trace_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  span.span_id[0] = 1;
  return span;
}

TEST_F(SystemLoggerTest, GoldenLines) {
  // NewSystemLogger builds on the stored global logger, so its lines get their Datetime from the
  // fixture clock, as the expected values show.
  StoreGlobalLogger(NewWithClock(Clock()));
  auto file = std::make_shared<RecordingHook>();
  SystemLogger log = NewSystemLogger("questdb-extractor", 0, "1.0.0\n", {file});
  Context traced = ContextWithSpan(Context::Background(), Span());

  log.InfofWithCtx(traced, "{} registry {}", "service", "success");
  log.ErrorlnWithCtx(Context::Background(), "query failed:", 42, Error("boom"));
  // Expected below: "time" clashes with the line's own time key and comes out as fields.time, a
  // user "Datetime" replaces the clock value, and the empty message leaves no message key.
  log.WithField("time", "x")
      .WithField("zeta", "")
      .WithField("Datetime", 7)
      .WarningfWithCtx(Context::Background(), "");
  // The user's traceId field is replaced by the id from the context's span, and the error's quotes
  // are escaped inside a quoted value.
  log.WithField("traceId", "mine").WithError(Error("a \"b\"")).InfolnWithCtx(traced, "plain");
  // The default level drops debug and trace entries, so none of these four lines appears.
  log.DebugfWithCtx(traced, "never {}", 1);
  log.TracefWithCtx(traced, "never {}", 2);
  log.Debug("never");
  log.Traceln("never");

  // Keys after logLevel and message are in byte order, so uppercase Datetime precedes lowercase
  // keys; a value with a space, quote or newline is quoted and escaped, as in serviceVersion.
  EXPECT_THAT(file->Lines(),
              ::testing::ElementsAre(
                  "time=\"2024-03-05 14:07:09\" logLevel=info message=\"service registry success\" "
                  "Datetime=1709647629124 instanceID=0 serviceName=questdb-extractor "
                  "serviceVersion=\"1.0.0\\n\" traceId=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n",
                  "time=\"2024-03-05 14:07:09\" logLevel=error message=\"query failed: 42 boom\" "
                  "Datetime=1709647629126 instanceID=0 serviceName=questdb-extractor "
                  "serviceVersion=\"1.0.0\\n\" traceId=00000000000000000000000000000000\n",
                  "time=\"2024-03-05 14:07:09\" logLevel=warning Datetime=7 fields.time=x "
                  "instanceID=0 serviceName=questdb-extractor serviceVersion=\"1.0.0\\n\" "
                  "traceId=00000000000000000000000000000000 zeta=\n",
                  "time=\"2024-03-05 14:07:09\" logLevel=info message=plain Datetime=1709647629129 "
                  "error=\"a \\\"b\\\"\" instanceID=0 serviceName=questdb-extractor "
                  "serviceVersion=\"1.0.0\\n\" traceId=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"));
}

TEST_F(SystemLoggerTest, NewEntryCarriesOnlyDatetimeAndTraceId) {
  SystemLogger log = NewWithClock(Clock());
  auto sink = std::make_shared<RecordingHook>();
  log.base()->AddHook(sink);
  // Non-ln calls put a space only between two adjacent non-string operands: "a",1 gives "a1", 1,2
  // gives "1 2", 2,"b" gives "2b", "b",3.5 gives "b3.5".
  log.WithTime(TimePoint(milliseconds(0)) + std::chrono::hours(1)).Info("a", 1, 2, "b", 3.5);
  // WithTime sets only the time text; Datetime still comes from the clock's first reading, offset
  // 0, i.e. 1709647629123.
  EXPECT_THAT(
      sink->Lines(),
      ::testing::ElementsAre("time=\"1970-01-01 01:00:00\" logLevel=info message=\"a1 2b3.5\" "
                             "Datetime=1709647629123 traceId=00000000000000000000000000000000\n"));
}

TEST_F(SystemLoggerTest, SinksReceiveByteIdenticalLines) {
  SystemLogger log = NewWithClock(Clock());
  auto a = std::make_shared<RecordingHook>();
  auto b = std::make_shared<RecordingHook>();
  log.base()->AddHook(a);
  log.base()->AddHook(b);
  for (int i = 0; i < 3; ++i) log.Warningf("line {}", i);
  ASSERT_EQ(a->Lines().size(), 3u);
  // Both hooks get the same bytes for each entry, and in the same order.
  EXPECT_EQ(a->Lines(), b->Lines());
}

TEST_F(SystemLoggerTest, FailingSinkDoesNotStopLaterSinks) {
  SystemLogger log = NewWithClock(Clock());
  auto first = std::make_shared<RecordingHook>();
  auto failing = std::make_shared<RecordingHook>(/*fail=*/true);
  auto last = std::make_shared<RecordingHook>();
  log.base()->AddHook(first);
  log.base()->AddHook(failing);
  log.base()->AddHook(last);
  // The failing hook is second of three: the test expects one stderr line for each entry, while
  // the first and last hooks still get both lines.
  std::string err = CaptureFd(STDERR_FILENO, [&] {
    log.Error("one");
    log.Errorf("two {}", 2);
  });
  EXPECT_EQ(err, "Failed to fire hook: sink down\nFailed to fire hook: sink down\n");
  ASSERT_EQ(first->Lines().size(), 2u);
  EXPECT_EQ(last->Lines(), first->Lines());
}

TEST_F(SystemLoggerTest, UnwritableLogFileGivesOneStderrLinePerLine) {
  char tmpl[] = "/tmp/zt-unwritable-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // The log's directory would have to be made under a plain file: every
  // open fails, whoever runs the test.
  std::ofstream(dir / "plain") << "x";
  SystemLogger log = NewWithClock(Clock());
  // Opening the log file fails for every entry, so each entry should give exactly one stderr
  // report naming the write failure.
  log.base()->AddHook(hooks::NewLumberjackHook((dir / "plain" / "app.log").string()));
  std::string err = CaptureFd(STDERR_FILENO, [&] {
    for (int i = 0; i < 3; ++i) log.Errorf("line {}", i);
  });
  // The folder is removed before the assertions, so a failed check leaves nothing behind in /tmp.
  std::filesystem::remove_all(dir);
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << err;
  for (const auto& l : lines) {
    EXPECT_TRUE(
        l.starts_with("Failed to fire hook: tools hooks LumberjackHook Fire Write failed: "))
        << l;
  }
}

TEST_F(SystemLoggerTest, NewSystemLoggerTwiceWritesEveryLineTwice) {
  StoreGlobalLogger(NewWithClock(Clock()));
  auto console = std::make_shared<RecordingHook>();
  // The console hook is passed to both calls: hooks accumulate across NewSystemLogger calls, so it
  // fires twice per entry while broker, added once, fires once.
  StoreGlobalLogger(NewSystemLogger("questdb-extractor", 0, "v1", {console}));
  auto broker = std::make_shared<RecordingHook>();
  StoreGlobalLogger(NewSystemLogger("Questdb-extractor", 77, "v1", {console, broker}));

  GlobalLogger().InfofWithCtx(Context::Background(), "hello");
  auto lines = console->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  // The later service fields replace the earlier ones.
  EXPECT_THAT(lines[0],
              HasSubstr(" instanceID=77 serviceName=Questdb-extractor serviceVersion=v1 "));
  // Both sinks receive the same text for the entry.
  EXPECT_EQ(broker->Lines(), std::vector<std::string>{lines[0]});
}

// The logger is replaced while other tasks log through it (as the
// registration does): every line goes whole through the old or the new value,
// none is lost, and the replacement is ordered after the reads before it
// (which a thread sanitizer build checks).
TEST_F(SystemLoggerTest, GlobalLoggerReplacedWhileOthersLog) {
  auto sink = std::make_shared<RecordingHook>();
  SystemLogger base = NewWithClock(Clock());
  base.base()->AddHook(sink);
  // Each stored generation carries a gen field, so every recorded line proves it went whole
  // through one stored logger.
  StoreGlobalLogger(base.WithField("gen", 0));
  constexpr int kThreads = 4, kLines = 500, kStores = 200;
  {
    std::vector<std::jthread> loggers;
    for (int t = 0; t < kThreads; ++t) {
      loggers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          GlobalLogger().InfofWithCtx(Context::Background(), "t{} line {}", t, i);
        }
      });
    }
    // Replacements run on this thread while the loggers run; the jthreads join when the block
    // closes, before the sink is read.
    for (int g = 1; g <= kStores; ++g) StoreGlobalLogger(base.WithField("gen", g));
  }
  const auto lines = sink->Lines();
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) EXPECT_THAT(line, HasSubstr(" gen=")) << line;
  // Puts a plain logger back, so later tests don't log into this test's sink.
  StoreGlobalLogger(New());
}

TEST_F(SystemLoggerTest, GlobalLoggerForwardsToTheCurrentValue) {
  // The reference is taken before any store and is never refreshed; each call through it must
  // reach whatever logger is stored at that moment.
  const Logger& held = GlobalLogger();  // what components keep
  SystemLogger first = NewWithClock(Clock());
  auto a = std::make_shared<RecordingHook>();
  first.base()->AddHook(a);
  StoreGlobalLogger(first);
  held.InfofWithCtx(Context::Background(), "to first");

  SystemLogger second = NewWithClock(Clock());
  auto b = std::make_shared<RecordingHook>();
  second.base()->AddHook(b);
  StoreGlobalLogger(second.WithField("serviceName", "next"));
  held.InfofWithCtx(Context::Background(), "to second");
  // The stored logger keeps the default level, under which debug is off.
  EXPECT_FALSE(held.Enabled(Level::kDebug));

  ASSERT_EQ(a->Lines().size(), 1u);
  ASSERT_EQ(b->Lines().size(), 1u);
  EXPECT_THAT(a->Lines()[0], HasSubstr("message=\"to first\""));
  EXPECT_THAT(b->Lines()[0], HasSubstr("message=\"to second\""));
  EXPECT_THAT(b->Lines()[0], HasSubstr("serviceName=next"));
}

TEST_F(SystemLoggerTest, ReplacingWhileOthersLogLosesNoLine) {
  SystemLogger base = NewWithClock(Clock());
  auto sink = std::make_shared<RecordingHook>();
  base.base()->AddHook(sink);
  StoreGlobalLogger(base.WithField("gen", 0));
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        GlobalLogger().InfofWithCtx(Context::Background(), "t{}-{}", t, i);
    });
  }
  // Threads may still be logging while the stores run; clearing the vector joins every jthread
  // before the sink is read.
  for (int g = 1; g <= 200; ++g) StoreGlobalLogger(base.WithField("gen", g));
  threads.clear();
  auto lines = sink->Lines();
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& l : lines) {
    ASSERT_NE(l.find(" gen="), std::string::npos) << l;
    // Background context has no span, so every line ends with the all-zero trace id.
    ASSERT_TRUE(l.ends_with(" traceId=00000000000000000000000000000000\n")) << l;
  }
}

TEST_F(SystemLoggerTest, PanicLogsThenThrows) {
  SystemLogger log = NewWithClock(Clock());
  auto sink = std::make_shared<RecordingHook>();
  log.base()->AddHook(sink);
  // The line must already have reached the sink when PanicError is thrown.
  EXPECT_THROW(log.Panicf("bad {}", "state"), PanicError);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], HasSubstr("logLevel=panic message=\"bad state\""));
}

TEST_F(SystemLoggerTest, FatalWritesTheLineThenExitsWithOne) {
  // The child starts the file's clean-up thread: it must be a fresh process
  // (this test run again up to the statement), not a fork of this one, whose
  // earlier tests left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One folder for this process and the child (which inherits the variable).
  constexpr const char* kDirVar = "ZT_TEST_FATAL_LOG_DIR";
  // Only the parent run finds the variable unset and makes the folder; the child, a re-run of this
  // test, inherits it and writes to the same path.
  if (std::getenv(kDirVar) == nullptr) {
    char made[] = "/tmp/zt-fatal-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    ::setenv(kDirVar, made, 1);
  }
  const std::string dir = std::getenv(kDirVar);
  const std::string path = dir + "/app.log";
  // The child must exit with code 1, and the line must already be in the file when it does.
  EXPECT_EXIT(
      {
        SystemLogger log = NewWithClock(Clock());
        log.base()->AddHook(hooks::NewLumberjackHook(path));
        log.Fatalf("cannot {}", "start");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(ReadFile(path), HasSubstr("logLevel=fatal message=\"cannot start\""));
  std::filesystem::remove_all(dir);
  ::unsetenv(kDirVar);
}

TEST_F(SystemLoggerTest, DefaultInitWritesFileThenConsole) {
  char dir[] = "/tmp/zt-init-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The logs subfolder does not exist yet; the initialisation is expected to create it.
  const std::string path = std::string(dir) + "/logs/extractor.log";
  StoreGlobalLogger(NewWithClock(Clock()));
  std::string out = CaptureFd(STDOUT_FILENO, [&] {
    DefaultSystemLoggerInitWithVersion(path, "questdb-extractor", "2.3.4\n");
    // The trailing newline in the message is kept and escaped as \n in the line, as is the one in
    // the version.
    GlobalLogger().InfofWithCtx(Context::Background(), "Running with {} CPUs\n", 2);
  });
  const std::string line =
      "time=\"2024-03-05 14:07:09\" logLevel=info message=\"Running with 2 CPUs\\n\" "
      "Datetime=1709647629124 instanceID=0 serviceName=questdb-extractor "
      "serviceVersion=\"2.3.4\\n\" traceId=00000000000000000000000000000000\n";
  // Stdout and the file get byte-identical lines.
  EXPECT_EQ(out, line);
  EXPECT_EQ(ReadFile(path), line);
  std::filesystem::remove_all(dir);
}

TEST_F(SystemLoggerTest, BytesAndString) {
  SystemLogger log = NewWithClock(Clock()).WithField("k", "v w");
  // String renders an entry with no message at info level; the value "v w" is quoted because it
  // holds a space.
  auto s = log.String();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s,
            "time=\"2024-03-05 14:07:09\" logLevel=info Datetime=1709647629124 k=\"v w\" "
            "traceId=00000000000000000000000000000000\n");
}

}  // namespace
}  // namespace tools::logging

namespace tools::logging {
namespace {

TEST_F(SystemLoggerTest, WriterLogsEveryWrittenLine) {
  SystemLogger log = NewWithClock(Clock());
  auto sink = std::make_shared<RecordingHook>();
  log.base()->AddHook(sink);
  {
    // The writer logs each complete line; a partial write is held until its newline arrives, and
    // "\r\n" ends a line like "\n".
    auto w = log.WithField("src", "http").Writer();
    w->Write("[GIN] first li");
    // The empty line between "\n\n" gives an entry without a message key (lines[2]).
    w->Write("ne\r\nsecond\n\nthird");
    auto e = log.WriterLevel(Level::kError);
    e->Write("bad\n");
    auto d = log.WriterLevel(Level::kDebug);
    // A debug-level writer is below the default level, so "hidden" never reaches the sink.
    d->Write("hidden\n");
  }  // "third" is logged when the writer goes
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr("logLevel=info message=\"[GIN] first line\" Datetime="));
  EXPECT_THAT(lines[0], HasSubstr(" src=http "));
  EXPECT_THAT(lines[1], HasSubstr("logLevel=info message=second Datetime="));
  EXPECT_THAT(lines[2], HasSubstr("logLevel=info Datetime="));
  EXPECT_THAT(lines[3], HasSubstr("logLevel=error message=bad Datetime="));
  EXPECT_THAT(lines[4], HasSubstr("logLevel=info message=third Datetime="));
}

}  // namespace
}  // namespace tools::logging
