#include "tools/logging/hooks/rotating_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace tools::logging::hooks {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kNewFileMode = 0600;
constexpr std::size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

// "<op> <path>: <reason>" for a failed system call. Reads errno before
// anything else runs: the arguments are views, so nothing allocates (and may
// change errno) between the failed call and this one.
Error Errno(std::string_view op, std::string_view path) {
  const int err = errno;
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}
Error Errno(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string Stamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return fmt::format("{}.{:03}", std::string_view(buf, n), frac);
}

// Reads a stamp in exactly the layout Stamp writes, and only a real moment:
// any other name in the log folder is not one of our backups.
bool ParseStamp(std::string_view s, std::chrono::system_clock::time_point& t) {
  constexpr std::string_view kShape = "0000-00-00T00-00-00.000";  // 0: any digit
  static_assert(kShape.size() == kStampLen);
  if (s.size() != kStampLen) return false;
  for (std::size_t i = 0; i < kStampLen; ++i) {
    const bool ok = kShape[i] == '0' ? s[i] >= '0' && s[i] <= '9' : s[i] == kShape[i];
    if (!ok) return false;
  }
  auto num = [&](std::size_t pos, std::size_t n) {
    int v = 0;
    std::from_chars(s.data() + pos, s.data() + pos + n, v);
    return v;
  };
  const int h = num(11, 2), mi = num(14, 2), se = num(17, 2), ms = num(20, 3);
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return false;
  using std::chrono::milliseconds;
  using TimePoint = std::chrono::system_clock::time_point;
  const std::chrono::sys_time<milliseconds> when =
      std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
      std::chrono::seconds(se) + milliseconds(ms);
  // The clock counts finer than milliseconds, so its range is narrower than
  // four digits of year (about 1678 to 2261).
  if (when < std::chrono::ceil<milliseconds>(TimePoint::min()) ||
      when > std::chrono::floor<milliseconds>(TimePoint::max())) {
    return false;
  }
  t = std::chrono::time_point_cast<TimePoint::duration>(when);
  return true;
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// gzip-compresses src into src.gz (through a temporary name, so a
// half-written archive never looks like a backup) and removes src.
Status Compress(const std::string& src) {
  const std::string dst = src + ".gz";
  const std::string tmp = dst + ".tmp";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Errno("open", src));
  struct stat st;
  mode_t mode = kNewFileMode;
  if (::fstat(in, &st) == 0) mode = st.st_mode & 0777;
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(Errno("open", tmp, err));
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return Fail("gzdopen " + tmp + " failed");
  }
  std::vector<char> buf(1 << 16);
  std::optional<Error> failure;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Errno("read", src);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      failure = Error("gzwrite " + tmp + " failed");
      break;
    }
  }
  ::close(in);
  if (gzclose(gz) != Z_OK && !failure) failure = Error("gzclose " + tmp + " failed");
  if (failure) {
    ::unlink(tmp.c_str());
    return Fail(*failure);
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errno("rename", tmp, err));
  }
  if (::unlink(src.c_str()) != 0) return Fail(Errno("remove", src));
  return {};
}

// Splits "<stamp>[-<seq>]" off a backup's name; false when it is not one.
bool ParseBackupStem(std::string_view rest, std::chrono::system_clock::time_point& time,
                     long& seq_out) {
  if (rest.size() < kStampLen) return false;
  if (!ParseStamp(rest.substr(0, kStampLen), time)) return false;
  std::string_view seq = rest.substr(kStampLen);
  seq_out = 0;
  if (seq.empty()) return true;
  if (seq.size() < 2 || seq[0] != '-') return false;
  seq.remove_prefix(1);
  if (!std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // A run of digits too long for a number is some other file's name.
  return std::from_chars(seq.data(), seq.data() + seq.size(), seq_out).ec == std::errc();
}

}  // namespace

struct RotatingFile::CleanUp {
  std::string dir, stem, ext;
  RotationOptions options;
  // The failures already reported, touched only by the clean-up that runs.
  // A folder that stays unreadable, or a file that cannot be removed, would
  // otherwise be reported again at every rotation.
  std::set<std::string> reported;
};

namespace {

// Enough distinct failures to show what goes wrong; the rest are dropped so
// that the memory stays bounded.
constexpr std::size_t kMaxReported = 32;

// Reports a failure on standard error, the first time it occurs.
void Report(RotatingFile::CleanUp& job, const Error& err) {
  if (job.reported.size() >= kMaxReported || !job.reported.insert(err.Text()).second) return;
  StdLog().ErrorfWithCtx(Context::Background(), "tools hooks RotatingFile mill failed: {}", err);
}

struct Backup {
  std::string path;   // as found (plain or .gz)
  std::string plain;  // the name without .gz
  std::chrono::system_clock::time_point time;
  long seq;
  bool compressed;
};

// The backups of one log file in its folder, newest first; empty when the
// folder cannot be read (reported). Only names in exactly the shape this
// writer gives its backups count; every other entry of the folder is left
// alone. Archives that a compression cut short are removed on the way.
std::optional<std::vector<Backup>> FindBackups(RotatingFile::CleanUp& job) {
  const std::string& dir = job.dir;
  const std::string& ext = job.ext;
  std::vector<Backup> backups;
  const std::string prefix = job.stem + "-";
  std::error_code ec;
  // The forms with an error code throughout: a folder that cannot be read, or
  // an entry that vanishes meanwhile, is a failure to report, not an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& de = *it;
    // Only plain files: a directory, a device or a link under a backup's name
    // is not something this writer made.
    std::error_code fec;
    if (!fs::is_regular_file(de.symlink_status(fec))) continue;
    std::string name = de.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    Backup b;
    if (rest.ends_with(ext + ".gz.tmp")) {
      // An archive that a compression cut short (the process ended during
      // it) left behind; no compression runs now, as this worker is the only
      // one. Its backup is still there, plain, and is compressed below.
      rest.remove_suffix(ext.size() + 7);
      if (ParseBackupStem(rest, b.time, b.seq)) {
        std::string path = dir + "/" + name;
        if (::unlink(path.c_str()) != 0) {
          const int err = errno;
          if (err != ENOENT) Report(job, Errno("remove", path, err));
        }
      }
      continue;
    }
    bool compressed = false;
    if (rest.ends_with(ext + ".gz")) {
      compressed = true;
      rest.remove_suffix(ext.size() + 3);
    } else if (rest.ends_with(ext)) {
      rest.remove_suffix(ext.size());
    } else {
      continue;
    }
    if (!ParseBackupStem(rest, b.time, b.seq)) continue;
    b.path = dir + "/" + name;
    b.compressed = compressed;
    b.plain = compressed ? b.path.substr(0, b.path.size() - 3) : b.path;
    backups.push_back(std::move(b));
  }
  if (ec) {
    Report(job, Error("read " + dir + ": " + ec.message()));
    return std::nullopt;
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.seq > b.seq;
  });
  return backups;
}

// Prunes and compresses the backups of one log file.
void MillOnce(RotatingFile::CleanUp& job) {
  auto backups = FindBackups(job);
  if (!backups) return;
  const RotationOptions& options = job.options;
  std::vector<Backup> keep;
  std::vector<std::string> remove;
  std::set<std::string> kept_names;
  const auto cutoff = options.now() - options.max_age;
  for (auto& b : *backups) {
    bool too_many = options.max_backups > 0 && !kept_names.contains(b.plain) &&
                    kept_names.size() >= static_cast<std::size_t>(options.max_backups);
    bool too_old = options.max_age.count() > 0 && b.time < cutoff;
    if (too_many || too_old) {
      remove.push_back(b.path);
    } else {
      kept_names.insert(b.plain);
      keep.push_back(std::move(b));
    }
  }
  for (const auto& p : remove) {
    if (::unlink(p.c_str()) != 0) {
      const int err = errno;
      if (err != ENOENT) Report(job, Errno("remove", p, err));
    }
  }
  if (!options.compress) return;
  for (const auto& b : keep) {
    if (b.compressed) continue;
    if (auto st = Compress(b.path); !st) Report(job, st.error());
  }
}

// The clean-up as the worker runs it: nothing it meets may end the process.
// The causes are handled where they arise; this is the last resort for what
// is left (an allocation that fails, say).
void MillGuarded(RotatingFile::CleanUp& job) noexcept {
  try {
    MillOnce(job);
  } catch (const std::exception& e) {
    try {
      Report(job, Error(std::string("clean-up ") + job.dir + ": " + e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace

// The worker that cleans up after the rotations of one file, one clean-up at
// a time. Its thread starts with the first request and belongs to the file:
// the file's end lets a queued or running clean-up finish, then joins it.
class RotatingFile::CleanUpWorker {
 public:
  explicit CleanUpWorker(CleanUp job) : job_(std::move(job)) {}
  ~CleanUpWorker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  CleanUpWorker(const CleanUpWorker&) = delete;
  CleanUpWorker& operator=(const CleanUpWorker&) = delete;

  // Queues the clean-up unless it is queued already; a request that comes
  // while it runs queues it once more.
  void Schedule() {
    std::unique_lock lock(mu_);
    if (queued_) return;
    queued_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error& e) {
        // No thread to be had: this once, the logging task does the work.
        queued_ = false;
        running_ = true;
        lock.unlock();
        Report(job_, Error(std::string("start clean-up worker: ") + e.what()));
        MillGuarded(job_);
        lock.lock();
        running_ = false;
        cv_.notify_all();
        return;
      }
    }
    cv_.notify_all();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queued_ && !running_; });
  }

 private:
  // Ends once stopped with nothing queued: what was asked for is done first.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return queued_ || stop_; });
      if (!queued_) return;
      queued_ = false;
      running_ = true;
      lock.unlock();
      MillGuarded(job_);
      lock.lock();
      running_ = false;
      cv_.notify_all();
    }
  }

  CleanUp job_;  // touched by the clean-up that runs only
  std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;  // joined by the destructor
};

RotatingFile::RotatingFile(std::string path, RotationOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  fs::path p(path_);
  dir_ = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  std::string name = p.filename().string();
  ext_ = p.filename().extension().string();
  stem_ = name.substr(0, name.size() - ext_.size());
  worker_ = std::make_unique<CleanUpWorker>(CleanUp{dir_, stem_, ext_, options_, {}});
}

RotatingFile::~RotatingFile() {
  worker_.reset();  // lets a queued or running clean-up finish, and joins
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::WaitCleanUp() {
  worker_->WaitIdle();
}

void RotatingFile::ScheduleCleanUp() {
  if (!options_.compress && options_.max_backups <= 0 && options_.max_age.count() <= 0) return;
  worker_->Schedule();
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<std::int64_t>(data.size());
  if (len > options_.max_size_bytes) {
    return Fail(
        fmt::format("write length {} exceeds maximum file size {}", len, options_.max_size_bytes));
  }
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st) return st;
  } else if (size_ + len > options_.max_size_bytes) {
    if (auto st = RotateIfFull(len); !st) return st;
  }
  if (!opened_) {
    // The first open: finish what an earlier run left (backups beyond the
    // limits, backups not yet compressed).
    opened_ = true;
    ScheduleCleanUp();
  }
  // The file ends inside a line (left so by an earlier process, or by a cut
  // that failed): this line starts on a line of its own.
  std::string joined;
  if (open_line_) {
    joined.reserve(data.size() + 1);
    joined += '\n';
    joined += data;
    data = joined;
  }
  // One call per line in practice; the loop only continues after a signal or
  // a short write (a full disk, a file size limit).
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      Error err = n < 0 ? Errno("write", path_) : Error("write " + path_ + ": nothing written");
      if (written > 0) CutBack(written, err);
      return Fail(std::move(err));
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(written);
  open_line_ = false;
  return {};
}

void RotatingFile::CutBack(std::size_t written, Error& err) {
  // The file was opened for appending, so its offset is the end of what this
  // write added: the line began written bytes before it.
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  int cut_err = end < 0 ? errno : EINVAL;  // EINVAL: shorter than the bytes (truncated meanwhile)
  if (end >= static_cast<off_t>(written)) {
    if (::ftruncate(fd_, end - static_cast<off_t>(written)) == 0) return;
    cut_err = errno;
  }
  err = Error(fmt::format("{}; the line's first {} bytes stay in the file: {}", err.Text(), written,
                          std::strerror(cut_err)));
  size_ += static_cast<std::int64_t>(written);
  open_line_ = true;
}

Status RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail(Errno("stat", path_));
  }
  if (st.st_size + static_cast<std::int64_t>(write_len) > options_.max_size_bytes) return Rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  open_line_ = EndsInsideALine(st.st_size);
  return {};
}

bool RotatingFile::EndsInsideALine(std::int64_t size) const {
  if (size <= 0) return false;
  // Opened for writing only: read the last byte through a second descriptor.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char last = '\n';
  const bool read = ::pread(fd, &last, 1, size - 1) == 1;
  ::close(fd);
  return read && last != '\n';
}

Status RotatingFile::OpenNew() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Fail(Error("create " + dir_ + ": " + ec.message()));
  mode_t mode = kNewFileMode;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    std::string backup = BackupName();
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      const int err = errno;
      return Fail(Errno("rename", path_ + " to " + backup, err));
    }
    // A new backup: pruned and compressed in the background.
    ScheduleCleanUp();
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open", path_));
  fd_ = fd;
  size_ = 0;
  open_line_ = false;
  return {};
}

Status RotatingFile::RotateIfFull(std::int64_t write_len) {
  // The count is only what this writer appended: another tool may have
  // copied and truncated the file since (the file is opened for appending,
  // so the lines go on at its new end). Renaming a file that is not full
  // would push a real backup out of the ones kept.
  struct stat st;
  if (::fstat(fd_, &st) == 0 && st.st_size + write_len <= options_.max_size_bytes) {
    size_ = st.st_size;
    return {};
  }
  return Rotate();
}

Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return OpenNew();
}

std::string RotatingFile::BackupName() const {
  const std::string base = dir_ + "/" + stem_ + "-" + Stamp(options_.now());
  // Two rotations within one millisecond must not overwrite each other.
  for (int seq = 0;; ++seq) {
    std::string name = seq == 0 ? base + ext_ : fmt::format("{}-{}{}", base, seq, ext_);
    if (!Exists(name) && !Exists(name + ".gz")) return name;
  }
}

}  // namespace tools::logging::hooks
