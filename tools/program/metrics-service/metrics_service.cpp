#include "tools/program/metrics-service/metrics_service.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/logging/system-logger/system_logger.hpp"

namespace tools::program::metrics_service {
namespace {

tools::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tools::Fail("open " + path + ": cannot read");
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::optional<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string ProcessHandle::Path(std::string_view name) const {
  return root_ + "/" + std::to_string(pid_) + "/" + std::string(name);
}

tools::Result<ProcessHandle> ProcessHandle::Open(std::string root, pid_t pid) {
  ProcessHandle h(std::move(root), pid);
  if (auto st = ReadFile(h.Path("stat")); !st) return tools::Fail(st.error(), "process not found");
  return h;
}

tools::Result<double> ProcessHandle::CpuSeconds() const {
  auto text = ReadFile(Path("stat"));
  if (!text) return std::unexpected(text.error());
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return tools::Fail("malformed " + Path("stat"));
  auto f = Fields(std::string_view(*text).substr(close + 1));
  // f[0] is field 3 (state); utime is field 14, stime 15, delayacct_blkio_ticks 42.
  if (f.size() < 13) return tools::Fail("malformed " + Path("stat"));
  auto utime = ParseUint(f[11]);
  auto stime = ParseUint(f[12]);
  if (!utime || !stime) return tools::Fail("malformed " + Path("stat"));
  std::uint64_t ticks = *utime + *stime;
  if (f.size() > 39) {
    if (auto blkio = ParseUint(f[39])) ticks += *blkio;
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return static_cast<double>(ticks) / static_cast<double>(hz);
}

tools::Result<std::uint64_t> ProcessHandle::ResidentBytes() const {
  auto text = ReadFile(Path("statm"));
  if (!text) return std::unexpected(text.error());
  auto f = Fields(*text);
  if (f.size() < 2) return tools::Fail("malformed " + Path("statm"));
  auto pages = ParseUint(f[1]);
  if (!pages) return tools::Fail("malformed " + Path("statm"));
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  return *pages * static_cast<std::uint64_t>(page);
}

tools::Result<std::uint64_t> ProcessHandle::TotalMemoryBytes() const {
  std::string path = root_ + "/meminfo";
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    auto f = Fields(std::string_view(line).substr(9));
    if (f.empty()) break;
    auto kb = ParseUint(f[0]);
    if (!kb || *kb == 0) break;
    return *kb * 1024;
  }
  return tools::Fail("malformed " + path);
}

namespace {

class service final : public Service {
 public:
  service(const tools::logging::Logger& logger, std::string root, pid_t pid, NowFn now)
      : logger_(logger), root_(std::move(root)), pid_(pid), now_(now) {
    auto h = ProcessHandle::Open(root_, pid_);
    if (!h) {
      logger_.ErrorfWithCtx(tools::Context::Background(),
                            "metrics_service NewService NewProcess failed: {}", h.error());
      return;
    }
    selfProcessInfo_ = std::move(*h);
  }

  tools::Result<Desc> DoStats(const tools::Context& ctx) override {
    Reading r;
    {
      // One lock over the whole reading: concurrent readings neither
      // interleave nor lose the previous sample, and the handle is opened once
      // at a time. The failures are logged after it is released.
      std::lock_guard lock(mu_);
      if (!selfProcessInfo_) {
        auto h = ProcessHandle::Open(root_, pid_);
        if (!h) return tools::Fail(h.error(), "metrics_service Service DoStats NewProcess failed");
        selfProcessInfo_ = std::move(*h);
      }
      r = Read();
      Keep(r);
    }
    Desc d;
    if (r.cpu) {
      d.Cpu = *r.cpu;
    } else {
      logger_.ErrorfWithCtx(
          ctx, "metrics_service Service DoStats selfProcessInfo.Percent failed: {}", r.cpu.error());
    }
    if (r.memory) {
      d.Memory = *r.memory;
    } else {
      logger_.ErrorfWithCtx(
          ctx, "metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: {}",
          r.memory.error());
    }
    return d;
  }

  std::optional<Desc> TryStats() override {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !selfProcessInfo_) return std::nullopt;
    Reading r = Read();
    if (!r.cpu || !r.memory) return std::nullopt;
    Keep(r);
    return Desc{*r.cpu, *r.memory};
  }

 private:
  // One reading, not yet kept as the previous sample.
  struct Reading {
    tools::Result<double> cpu = 0.0;
    tools::Result<double> memory = 0.0;
    std::optional<double> cpu_seconds;
    Clock::time_point wall;
  };

  // Under mu_, with the handle open.
  Reading Read() {
    Reading r;
    auto cpu = selfProcessInfo_->CpuSeconds();
    r.wall = now_();
    if (cpu) {
      r.cpu_seconds = *cpu;
      r.cpu = CpuPercent(*cpu, r.wall);
    } else {
      r.cpu = std::unexpected(cpu.error());
    }
    r.memory = MemoryPercent();
    return r;
  }

  // Under mu_: the reading becomes the previous sample.
  void Keep(const Reading& r) {
    if (r.cpu_seconds) last_ = Sample{*r.cpu_seconds, r.wall};
  }

  double CpuPercent(double cpu, Clock::time_point now) const {
    if (!last_) return 0.0;
    double wall = std::chrono::duration<double>(now - last_->wall).count();
    // Two readings at the same instant have no interval to measure over; report
    // no use rather than a division by zero.
    if (wall <= 0) return 0.0;
    return 100 * (cpu - last_->cpu) / wall;
  }

  tools::Result<double> MemoryPercent() {
    auto rss = selfProcessInfo_->ResidentBytes();
    if (!rss) return std::unexpected(rss.error());
    auto total = selfProcessInfo_->TotalMemoryBytes();
    if (!total) return std::unexpected(total.error());
    float pct = 100 * (static_cast<float>(*rss) / static_cast<float>(*total));
    return static_cast<double>(pct);
  }

  struct Sample {
    double cpu;
    Clock::time_point wall;
  };

  const tools::logging::Logger& logger_;
  std::string root_;
  pid_t pid_;
  NowFn now_;
  std::mutex mu_;
  std::optional<ProcessHandle> selfProcessInfo_;
  std::optional<Sample> last_;
};

}  // namespace

std::unique_ptr<Service> NewService() {
  return NewService(tools::logging::GlobalLogger());
}

std::unique_ptr<Service> NewService(const tools::logging::Logger& logger) {
  return NewServiceFor(logger, "/proc", ::getpid());
}

std::unique_ptr<Service> NewServiceFor(const tools::logging::Logger& logger, std::string proc_root,
                                       pid_t pid, NowFn now) {
  return std::make_unique<service>(logger, std::move(proc_root), pid, now);
}

}  // namespace tools::program::metrics_service
