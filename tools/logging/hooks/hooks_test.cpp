#include "tools/logging/hooks/hooks.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tools/logging/formatters/formatters.hpp"
#include "tools/logging/hooks/rotating_file.hpp"
#include "tools/testing/threads/threads.hpp"

namespace tools::logging::hooks {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decompresses a gzip file; fails the test when it is not a whole archive.
std::string Gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << path;
  if (gz == nullptr) return "";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  int err = Z_OK;
  gzerror(gz, &err);
  EXPECT_TRUE(n == 0 && (err == Z_OK || err == Z_STREAM_END)) << path;
  gzclose(gz);
  return out;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zt-hooks-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Files of dir other than the log itself, by name.
std::vector<std::string> Backups(const fs::path& dir, const std::string& log_name) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n != log_name) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A clock the test sets, shared with the writer.
std::function<TimePoint()> ClockOf(std::shared_ptr<std::atomic<std::int64_t>> ms) {
  return [ms] { return TimePoint(milliseconds(ms->load())); };
}

std::string Line(int i) {
  return fmt::format("line {:04}/{}\n", i, std::string(29, 'x'));
}  // 40 bytes

TEST(RotatingFile, RotatesAtSizeKeepsBackupsAndCompresses) {
  TempDir dir;
  auto ms = std::make_shared<std::atomic<std::int64_t>>(1709647629123);
  RotationOptions opts;
  opts.max_size_bytes = 100;  // two 40-byte lines per file
  opts.max_backups = 3;
  opts.now = ClockOf(ms);
  std::string all;
  {
    RotatingFile file((dir.path() / "app.log").string(), opts);
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(Line(i).size(), 40u);
      ASSERT_TRUE(file.Write(Line(i)));
      all += Line(i);
      *ms += 1000;
    }
  }
  // 12 lines written a second apart: files of lines 0-1, 2-3, ..., 10-11; the
  // current file has the last two, and only the three newest rotated files
  // are left, compressed.
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(10) + Line(11));
  EXPECT_THAT(Backups(dir.path(), "app.log"),
              ::testing::ElementsAre("app-2024-03-05T14-07-15.123.log.gz",
                                     "app-2024-03-05T14-07-17.123.log.gz",
                                     "app-2024-03-05T14-07-19.123.log.gz"));
  // A backup is named after the moment it was rotated out.
  EXPECT_EQ(Gunzip(dir.path() / "app-2024-03-05T14-07-15.123.log.gz"), Line(4) + Line(5));
  EXPECT_EQ(Gunzip(dir.path() / "app-2024-03-05T14-07-17.123.log.gz"), Line(6) + Line(7));
  EXPECT_EQ(Gunzip(dir.path() / "app-2024-03-05T14-07-19.123.log.gz"), Line(8) + Line(9));
  // The archives are ordinary gzip files.
  std::string cmd = "gzip -t " + (dir.path() / "*.gz").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(RotatingFile, RotationsWithinOneMillisecondLoseNothing) {
  TempDir dir;
  auto ms = std::make_shared<std::atomic<std::int64_t>>(1709647629123);
  RotationOptions opts;
  opts.max_size_bytes = 40;  // one line per file
  opts.max_backups = 0;      // keep all
  opts.compress = false;
  opts.now = ClockOf(ms);
  {
    RotatingFile file((dir.path() / "app.log").string(), opts);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(file.Write(Line(i)));
  }
  EXPECT_THAT(Backups(dir.path(), "app.log"),
              ::testing::ElementsAre("app-2024-03-05T14-07-09.123-1.log",
                                     "app-2024-03-05T14-07-09.123-2.log",
                                     "app-2024-03-05T14-07-09.123.log"));
  EXPECT_EQ(ReadFile(dir.path() / "app-2024-03-05T14-07-09.123.log"), Line(0));
  EXPECT_EQ(ReadFile(dir.path() / "app-2024-03-05T14-07-09.123-1.log"), Line(1));
  EXPECT_EQ(ReadFile(dir.path() / "app-2024-03-05T14-07-09.123-2.log"), Line(2));
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(3));
}

TEST(RotatingFile, PrunesBackupsOlderThanMaxAge) {
  TempDir dir;
  auto ms = std::make_shared<std::atomic<std::int64_t>>(1709647629123);
  RotationOptions opts;
  opts.max_size_bytes = 40;
  opts.max_backups = 0;
  opts.max_age = std::chrono::hours(24 * 28);
  opts.now = ClockOf(ms);
  {
    RotatingFile file((dir.path() / "app.log").string(), opts);
    ASSERT_TRUE(file.Write(Line(0)));
    ASSERT_TRUE(file.Write(Line(1)));  // backup stamped 2024-03-05
    *ms += 27LL * 24 * 3600 * 1000;
    ASSERT_TRUE(file.Write(Line(2)));  // backup stamped 2024-04-01
    file.WaitCleanUp();
    EXPECT_EQ(Backups(dir.path(), "app.log").size(), 2u);
    *ms += 2LL * 24 * 3600 * 1000;     // the first backup is now 29 days old
    ASSERT_TRUE(file.Write(Line(3)));  // backup stamped 2024-04-03
  }
  EXPECT_THAT(Backups(dir.path(), "app.log"),
              ::testing::ElementsAre("app-2024-04-01T14-07-09.123.log.gz",
                                     "app-2024-04-03T14-07-09.123.log.gz"));
  EXPECT_EQ(Gunzip(dir.path() / "app-2024-04-01T14-07-09.123.log.gz"), Line(1));
}

TEST(RotatingFile, ExistingFileIsAppendedOrRotatedAndDirsMade) {
  TempDir dir;
  const fs::path path = dir.path() / "nested" / "svc.log";
  RotationOptions opts;
  opts.max_size_bytes = 100;
  opts.compress = false;
  {
    RotatingFile file(path.string(), opts);
    ASSERT_TRUE(file.Write(Line(0)));
  }
  {
    RotatingFile file(path.string(), opts);  // 40 + 40 fits: appended
    ASSERT_TRUE(file.Write(Line(1)));
  }
  EXPECT_EQ(ReadFile(path), Line(0) + Line(1));
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  {
    RotatingFile file(path.string(), opts);  // 80 + 40 does not: rotated first
    ASSERT_TRUE(file.Write(Line(2)));
  }
  EXPECT_EQ(ReadFile(path), Line(2));
  auto backups = Backups(path.parent_path(), "svc.log");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(path.parent_path() / backups[0]), Line(0) + Line(1));
}

// Another tool rotates the file by copying and truncating it: the writer
// appends at the new end, and a rotation goes by the file's real size, not by
// the bytes written into it so far.
TEST(RotatingFile, FileTruncatedOutsideIsNotRotatedBeforeItIsFull) {
  TempDir dir;
  const fs::path path = dir.path() / "app.log";
  RotationOptions opts;
  opts.max_size_bytes = 100;  // two 40-byte lines per file
  opts.max_backups = 0;
  opts.compress = false;
  RotatingFile file(path.string(), opts);
  ASSERT_TRUE(file.Write(Line(0)));
  ASSERT_TRUE(file.Write(Line(1)));
  fs::resize_file(path, 0);          // copy-and-truncate
  ASSERT_TRUE(file.Write(Line(2)));  // 80 written, but the file holds 0: it fits
  ASSERT_TRUE(file.Write(Line(3)));
  EXPECT_THAT(Backups(dir.path(), "app.log"), ::testing::IsEmpty());
  EXPECT_EQ(ReadFile(path), Line(2) + Line(3));
  ASSERT_TRUE(file.Write(Line(4)));  // the file is full now: rotated
  auto backups = Backups(dir.path(), "app.log");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(dir.path() / backups[0]), Line(2) + Line(3));
  EXPECT_EQ(ReadFile(path), Line(4));
}

TEST(RotatingFile, ConcurrentWritersAcrossRotationsLoseNoLine) {
  TempDir dir;
  RotationOptions opts;
  opts.max_size_bytes = 64 * 1024;
  opts.max_backups = 0;  // keep every backup so that every line can be found
  constexpr int kThreads = 8, kLines = 2000;
  {
    RotatingFile file((dir.path() / "app.log").string(), opts);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&file, t] {
        for (int i = 0; i < kLines; ++i) {
          ASSERT_TRUE(file.Write(fmt::format("t={} i={} {}\n", t, i, std::string(80, 'z'))));
        }
      });
    }
  }
  std::string all = ReadFile(dir.path() / "app.log");
  int archives = 0;
  for (const auto& name : Backups(dir.path(), "app.log")) {
    ASSERT_TRUE(name.ends_with(".log.gz")) << name;
    all += Gunzip(dir.path() / name);
    ++archives;
  }
  EXPECT_GE(archives, 20);
  std::set<std::pair<int, int>> seen;
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t=%d i=%d ", &t, &i), 2) << line;
    ASSERT_TRUE(line.ends_with(" " + std::string(80, 'z'))) << line;
    ASSERT_TRUE(seen.insert({t, i}).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// A clock for the writer that holds every other thread that reads it until
// released: the clean-up reads it, so while the gate is shut any clean-up that
// runs off the writing thread stands still.
std::function<TimePoint()> GatedClock(std::shared_ptr<std::atomic<std::int64_t>> ms,
                                      std::shared_future<void> gate) {
  return [ms, gate, writer = std::this_thread::get_id()] {
    if (std::this_thread::get_id() != writer) gate.wait();
    return TimePoint(milliseconds(ms->load()));
  };
}

TEST(RotatingFile, CleanUpNeverRunsOnTheWritingTask) {
  TempDir dir;
  auto ms = std::make_shared<std::atomic<std::int64_t>>(1709647629123);  // 2024-03-05T14:07:09.123
  std::promise<void> open_gate;
  RotationOptions opts;
  opts.max_size_bytes = 100;
  opts.max_backups = 2;
  opts.now = GatedClock(ms, open_gate.get_future().share());
  // What an earlier run left: a backup it did not compress, and a full file.
  const fs::path leftover = dir.path() / "app-2024-03-01T00-00-00.000.log";
  std::ofstream(leftover) << Line(90);
  std::ofstream(dir.path() / "app.log") << Line(91) + Line(92);
  {
    RotatingFile file((dir.path() / "app.log").string(), opts);
    // The full file is rotated at the first line, and again two lines later;
    // every line is written while the clean-up cannot move.
    // (No ASSERT before the gate opens: the file's end waits for its clean-up.)
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(file.Write(Line(i)));
      *ms += 1000;
    }
    EXPECT_THAT(
        Backups(dir.path(), "app.log"),
        ::testing::ElementsAre("app-2024-03-01T00-00-00.000.log", "app-2024-03-05T14-07-09.123.log",
                               "app-2024-03-05T14-07-11.123.log"));
    EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(2));
    open_gate.set_value();
    file.WaitCleanUp();
    // Then the backups are pruned to two and compressed.
    EXPECT_THAT(Backups(dir.path(), "app.log"),
                ::testing::ElementsAre("app-2024-03-05T14-07-09.123.log.gz",
                                       "app-2024-03-05T14-07-11.123.log.gz"));
    EXPECT_EQ(Gunzip(dir.path() / "app-2024-03-05T14-07-09.123.log.gz"), Line(91) + Line(92));
    EXPECT_EQ(Gunzip(dir.path() / "app-2024-03-05T14-07-11.123.log.gz"), Line(0) + Line(1));
  }
}

TEST(RotatingFile, StartFinishesACompressionCutShort) {
  TempDir dir;
  auto ms = std::make_shared<std::atomic<std::int64_t>>(1709647629123);
  RotationOptions opts;
  opts.max_size_bytes = 1000;
  opts.now = ClockOf(ms);
  // The process ended while it compressed a backup: the backup is whole, its
  // archive half-written under its temporary name.
  std::ofstream(dir.path() / "app-2024-03-05T10-00-00.000.log") << Line(7);
  std::ofstream(dir.path() / "app-2024-03-05T10-00-00.000.log.gz.tmp") << "\x1f\x8b\x08";
  // The same, for a backup old enough to be pruned: nothing is left of it.
  std::ofstream(dir.path() / "app-2024-01-05T10-00-00.000.log") << Line(5);
  std::ofstream(dir.path() / "app-2024-01-05T10-00-00.000.log.gz.tmp") << "\x1f\x8b\x08";
  // An older one had been compressed, but not yet removed.
  std::ofstream(dir.path() / "app-2024-03-05T09-00-00.000.log") << Line(6);
  {
    gzFile gz = gzopen((dir.path() / "app-2024-03-05T09-00-00.000.log.gz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, Line(6).data(), static_cast<unsigned>(Line(6).size()));
    gzclose(gz);
  }
  {
    RotatingFile file((dir.path() / "app.log").string(), opts);
    ASSERT_TRUE(file.Write(Line(8)));
    file.WaitCleanUp();
  }
  EXPECT_THAT(Backups(dir.path(), "app.log"),
              ::testing::ElementsAre("app-2024-03-05T09-00-00.000.log.gz",
                                     "app-2024-03-05T10-00-00.000.log.gz"));
  EXPECT_EQ(Gunzip(dir.path() / "app-2024-03-05T10-00-00.000.log.gz"), Line(7));
  EXPECT_EQ(Gunzip(dir.path() / "app-2024-03-05T09-00-00.000.log.gz"), Line(6));
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(8));
}

// What stands in the log folder beside the log: the file system entry that a
// case puts there under its name.
enum class Stray { kFile, kDirectory, kLockedDirectory, kFifo, kLinkToFile, kDanglingLink };

void MakeStray(const fs::path& at, Stray kind, const fs::path& outside) {
  switch (kind) {
    case Stray::kFile:
      std::ofstream(at) << "not a backup\n";
      break;
    case Stray::kDirectory:
    case Stray::kLockedDirectory:
      fs::create_directory(at);
      std::ofstream(at / "inside") << "kept\n";
      if (kind == Stray::kLockedDirectory) fs::permissions(at, fs::perms::none);
      break;
    case Stray::kFifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      break;
    case Stray::kLinkToFile:
      std::ofstream(outside) << "not a backup\n";
      fs::create_symlink(outside, at);
      break;
    case Stray::kDanglingLink:
      fs::create_symlink(outside / "gone", at);
      break;
  }
}

// Entries of the log folder that are not backups of this writer, whatever
// their names look like, are neither counted nor touched, and never stop the
// writer or its clean-up. The backups beside them are pruned and compressed as
// usual.
TEST(RotatingFile, StrayEntriesInTheFolderAreLeftAlone) {
  struct Case {
    std::string name;
    Stray kind;
  };
  const std::vector<Case> cases = {
      // Digit runs too long for a number.
      {"app-2026-01-01T00-00-00.000-99999999999999999999.log", Stray::kFile},
      {"app-2026-01-01T00-00-00.000-99999999999999999999.log.gz", Stray::kFile},
      {"app-2026-01-01T00-00-00.000-99999999999999999999.log.gz.tmp", Stray::kFile},
      {"app-2026-01-01T00-00-00.000-" + std::string(200, '9') + ".log", Stray::kFile},
      // Other shapes: signs, blanks, separators, letters, moments that do not
      // exist (these would pass for backups if read loosely, and be pruned or
      // outrank the real ones).
      {"app-+026-01-01T00-00-00.000.log", Stray::kFile},
      {"app- 026-01-01T00-00-00.000.log", Stray::kFile},
      {"app-2026-01-01T00-00-00.-01.log", Stray::kFile},
      {"app-2026-01-01 00-00-00.000.log", Stray::kFile},
      {"app-2026-01-01T00:00:00.000.log", Stray::kFile},
      {"app-2026-13-01T00-00-00.000.log", Stray::kFile},
      {"app-2025-02-29T00-00-00.000.log", Stray::kFile},
      {"app-2026-01-09T24-00-00.000.log", Stray::kFile},
      {"app-1000-01-01T00-00-00.000.log", Stray::kFile},  // beyond the clock's range
      {"app-9999-12-31T00-00-00.000.log", Stray::kFile},
      {"app-2026-01-09T00-00-00.000-.log", Stray::kFile},
      {"app-2026-01-09T00-00-00.000--1.log", Stray::kFile},
      {"app-2026-01-09T00-00-00.000-1x.log", Stray::kFile},
      {"app-2026-01-09T00-00-00.000.log.zip", Stray::kFile},
      {"app-2026-01-09T00-00-00.00.log", Stray::kFile},
      // Entries named exactly like backups that are not plain files.
      {"app-2026-01-09T12-00-00.000.log", Stray::kDirectory},
      {"app-2020-01-01T00-00-00.000.log.gz", Stray::kDirectory},
      {"app-2026-01-09T12-00-00.000.log", Stray::kLockedDirectory},
      {"app-2026-01-09T12-00-00.000.log", Stray::kFifo},
      {"app-2020-01-01T00-00-00.000.log", Stray::kLinkToFile},
      {"app-2026-01-09T12-00-00.000.log", Stray::kDanglingLink},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir, elsewhere;
    auto ms = std::make_shared<std::atomic<std::int64_t>>(1768003200000);  // 2026-01-10T00:00:00
    RotationOptions opts;
    opts.max_size_bytes = 100;
    opts.max_backups = 2;
    opts.max_age = std::chrono::hours(24 * 28);
    opts.now = ClockOf(ms);
    // Backups of an earlier run: three recent ones, one past the age limit.
    std::ofstream(dir.path() / "app-2026-01-07T00-00-00.000.log") << Line(7);
    std::ofstream(dir.path() / "app-2026-01-08T00-00-00.000.log") << Line(8);
    std::ofstream(dir.path() / "app-2026-01-09T00-00-00.000.log") << Line(9);
    std::ofstream(dir.path() / "app-2025-11-01T00-00-00.000.log") << Line(1);
    const fs::path stray = dir.path() / tc.name;
    MakeStray(stray, tc.kind, elsewhere.path() / "target");
    {
      RotatingFile file((dir.path() / "app.log").string(), opts);
      // The clean-up at the first open, then a rotation and its clean-up.
      for (int i = 20; i < 23; ++i) ASSERT_TRUE(file.Write(Line(i)));
      file.WaitCleanUp();
      ASSERT_TRUE(file.Write(Line(23)));
    }
    EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(22) + Line(23));
    std::vector<std::string> left;
    for (const auto& name : Backups(dir.path(), "app.log")) {
      if (name != tc.name) left.push_back(name);
    }
    EXPECT_THAT(left, ::testing::ElementsAre("app-2026-01-09T00-00-00.000.log.gz",
                                             "app-2026-01-10T00-00-00.000.log.gz"));
    EXPECT_EQ(Gunzip(dir.path() / "app-2026-01-10T00-00-00.000.log.gz"), Line(20) + Line(21));
    EXPECT_EQ(Gunzip(dir.path() / "app-2026-01-09T00-00-00.000.log.gz"), Line(9));
    // The stray entry is as it was.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(stray, ec);
    switch (tc.kind) {
      case Stray::kFile:
        EXPECT_EQ(ReadFile(stray), "not a backup\n");
        break;
      case Stray::kDirectory:
      case Stray::kLockedDirectory:
        fs::permissions(stray, fs::perms::owner_all, ec);
        EXPECT_EQ(ReadFile(stray / "inside"), "kept\n");
        break;
      case Stray::kFifo:
        EXPECT_EQ(st.type(), fs::file_type::fifo);
        break;
      case Stray::kLinkToFile:
        EXPECT_EQ(st.type(), fs::file_type::symlink);
        EXPECT_EQ(ReadFile(elsewhere.path() / "target"), "not a backup\n");
        EXPECT_FALSE(fs::exists(elsewhere.path() / "target.gz"));
        break;
      case Stray::kDanglingLink:
        EXPECT_EQ(st.type(), fs::file_type::symlink);
        break;
    }
  }
}

// A clean-up that fails the same way at every rotation says so once on
// standard error, and the writer goes on.
TEST(RotatingFile, CleanUpFailureIsReportedOnce) {
  TempDir dir;
  auto ms = std::make_shared<std::atomic<std::int64_t>>(1768003200000);
  RotationOptions opts;
  opts.max_size_bytes = 40;
  opts.max_backups = 0;
  opts.now = ClockOf(ms);
  // The archive of this backup cannot be made: its temporary name is taken
  // by a directory.
  const std::string stuck = "app-2026-01-09T00-00-00.000.log";
  std::ofstream(dir.path() / stuck) << Line(9);
  fs::create_directory(dir.path() / (stuck + ".gz.tmp"));
  ::testing::internal::CaptureStderr();
  {
    RotatingFile file((dir.path() / "app.log").string(), opts);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(file.Write(Line(i)));
      file.WaitCleanUp();
      *ms += 1000;
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string want = "tools hooks RotatingFile mill failed: open " +
                           (dir.path() / (stuck + ".gz.tmp")).string() + ": Is a directory";
  std::size_t count = 0;
  for (std::size_t at = err.find(want); at != std::string::npos; at = err.find(want, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << err;
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(4));
  EXPECT_EQ(ReadFile(dir.path() / stuck), Line(9));
  EXPECT_EQ(Gunzip(dir.path() / "app-2026-01-10T00-00-04.000.log.gz"), Line(3));
}

// A file system that fills up, without mounting one: a file size limit on
// this process makes a write past it short, then fail (EFBIG), as a full disk
// does (ENOSPC). SIGXFSZ is ignored meanwhile, as the programs ignore it, and
// both are restored at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = saved_;
    lim.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0) << std::strerror(errno);
  }
  ~FileSizeLimit() { Lift(); }
  void Lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  void (*old_handler_)(int) = SIG_DFL;
  bool lifted_ = false;
};

// A line that does not fit leaves nothing of itself in the file, whether part
// of it was written (the write came short) or none; once there is room again
// the next line follows the last whole one.
TEST(RotatingFile, LineThatDoesNotFitLeavesNothingOfItself) {
  struct Case {
    const char* name;
    rlim_t limit;  // two whole 40-byte lines fit
  };
  for (const Case& c : {Case{"part of the line fits", 100}, Case{"none of it fits", 80}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "app.log";
    RotationOptions opts;
    opts.max_backups = 0;
    opts.max_age = std::chrono::hours(0);
    opts.compress = false;
    RotatingFile file(path.string(), opts);
    FileSizeLimit full(c.limit);
    ASSERT_TRUE(file.Write(Line(0)));
    ASSERT_TRUE(file.Write(Line(1)));
    for (int i = 2; i < 4; ++i) {
      auto st = file.Write(Line(i));
      ASSERT_FALSE(st);
      // The reason, which the logger's notice carries.
      EXPECT_EQ(st.error().Text(), "write " + path.string() + ": File too large");
      EXPECT_EQ(ReadFile(path), Line(0) + Line(1));
    }
    full.Lift();
    ASSERT_TRUE(file.Write(Line(4)));
    EXPECT_EQ(ReadFile(path), Line(0) + Line(1) + Line(4));
  }
}

// A file left ending inside a line (an earlier process that ended while it
// wrote): the first line written starts on a line of its own.
TEST(RotatingFile, LineAfterAHalfLineStartsOnItsOwn) {
  TempDir dir;
  const fs::path path = dir.path() / "app.log";
  std::ofstream(path) << Line(0) << "half a li";
  RotationOptions opts;
  opts.compress = false;
  RotatingFile file(path.string(), opts);
  ASSERT_TRUE(file.Write(Line(1)));
  ASSERT_TRUE(file.Write(Line(2)));
  EXPECT_EQ(ReadFile(path), Line(0) + "half a li\n" + Line(1) + Line(2));
}

TEST(RotatingFile, RefusesDataLongerThanTheMaximum) {
  TempDir dir;
  RotationOptions opts;
  opts.max_size_bytes = 30;
  RotatingFile file((dir.path() / "a.log").string(), opts);
  auto st = file.Write(Line(0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write length 40 exceeds maximum file size 30");
}

// The clean-up worker belongs to its file: the file's end lets the
// clean-up finish and joins the worker, so no thread of it lives on.
TEST(RotatingFile, EndJoinsTheCleanUpWorker) {
  TempDir dir;
  auto ms = std::make_shared<std::atomic<std::int64_t>>(1709647629123);
  RotationOptions opts;
  opts.max_size_bytes = 100;
  opts.now = ClockOf(ms);
  // A thread started and joined first, so that a helper thread the runtime
  // starts with the first one (a thread sanitizer's) is in the baseline.
  std::thread([] {}).join();
  const std::size_t threads = tools::testing::Threads();
  {
    RotatingFile file((dir.path() / "app.log").string(), opts);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(file.Write(Line(i)));
      *ms += 1000;
    }
  }
  // Nothing is waited for before the end: the end itself finished the clean-up.
  EXPECT_THAT(Backups(dir.path(), "app.log"),
              ::testing::ElementsAre("app-2024-03-05T14-07-11.123.log.gz"));
  EXPECT_TRUE(tools::testing::ThreadsDownTo(threads, std::chrono::seconds(10)))
      << tools::testing::Threads() << " threads, " << threads << " before the file";
}

std::shared_ptr<const Formatter> SystemFormatter() {
  return std::make_shared<formatters::WithTraceId>(
      std::make_shared<formatters::WithDatetime>(std::make_shared<formatters::TextFormatter>()));
}

TEST(LumberjackHook, ConcurrentLinesStayWholeAndNoneIsLost) {
  TempDir dir;
  const fs::path path = dir.path() / "app.log";
  auto hook = NewLumberjackHook(path.string());
  EXPECT_EQ(hook->Levels().size(), 7u);
  auto formatter = SystemFormatter();
  constexpr int kThreads = 16, kLines = 10000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Entry base;
        base.formatter = formatter;
        base.data["thread"] = std::to_string(t);
        base.data["pad"] = std::string(200, 'p');
        base.time = std::chrono::system_clock::now();
        for (int i = 0; i < kLines; ++i) {
          Entry e = base;
          e.message = "line " + std::to_string(i);
          ASSERT_TRUE(hook->Fire(e));
        }
      });
    }
  }
  // Every line must be exactly one whole formatted line: fixed prefix and
  // suffix, known fields, and each (thread, line) pair exactly once.
  std::ifstream in(path);
  const std::string mid = "\" Datetime=";
  const std::string pad = " pad=" + std::string(200, 'p') + " thread=";
  const std::string tail = " traceId=" + std::string(32, '0');
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    const std::string head = "\" logLevel=info message=\"line ";
    std::size_t m = line.find(head);
    std::size_t d = line.find(mid);
    std::size_t p = line.find(pad);
    ASSERT_TRUE(line.starts_with("time=\"") && line.ends_with(tail) && m == 25 &&
                d != std::string::npos && p != std::string::npos && d < p)
        << "broken line: " << line;
    int i = std::stoi(line.substr(m + head.size(), d - m - head.size()));
    int t = std::stoi(line.substr(p + pad.size(), line.size() - tail.size() - p - pad.size()));
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
    ASSERT_FALSE(seen[t][i]) << line;
    seen[t][i] = true;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LumberjackHook, FormattingFailureIsReportedAndNothingWritten) {
  class Failing final : public Formatter {
    Status Format(Entry&, std::string& out) const override {
      out = "x\n";
      return Fail("bad field");
    }
  };
  TempDir dir;
  auto hook = NewLumberjackHook((dir.path() / "a.log").string());
  Entry e;
  e.formatter = std::make_shared<Failing>();
  auto st = hook->Fire(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tools hooks LumberjackHook Fire Format failed: bad field");
  EXPECT_FALSE(fs::exists(dir.path() / "a.log") && fs::file_size(dir.path() / "a.log") > 0);
}

TEST(StdOutHook, WritesEachLineToStandardOutput) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  auto hook = NewStdOutHook();
  EXPECT_EQ(hook->Levels().size(), 7u);
  auto formatter = SystemFormatter();
  std::fflush(stdout);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  Entry e;
  e.formatter = formatter;
  e.time = TimePoint(milliseconds(0));
  e.level = Level::kWarning;
  e.message = "first";
  e.data["Datetime"] = "1";
  Status a = hook->Fire(e);
  e.message = "second";
  Status b = hook->Fire(e);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  std::string text = ReadFile(out);
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "time=\"[^\"]+\" logLevel=warning message=first Datetime=1 traceId=0+\n"
                        "time=\"[^\"]+\" logLevel=warning message=second Datetime=1 traceId=0+\n"));
}

}  // namespace
}  // namespace tools::logging::hooks
