#pragma once
// Measures the program's own process: CPU use since the previous reading and
// resident memory as a share of the machine's physical memory, both read from
// /proc without sampling intervals, so a reading never waits.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/logging/logger.hpp"

namespace tools::program::metrics_service {

struct Desc {
  double Cpu = 0;
  double Memory = 0;
};

inline auto JsonFields(std::type_identity<Desc>) {
  return std::tuple{tools::json::Field("cpu", &Desc::Cpu),
                    tools::json::Field("memory", &Desc::Memory)};
}

// A handle on one process as /proc shows it.
class ProcessHandle {
 public:
  // Fails when the process cannot be seen under root (normally "/proc").
  static tools::Result<ProcessHandle> Open(std::string root, pid_t pid);

  // User and system time plus block-I/O wait, in seconds.
  tools::Result<double> CpuSeconds() const;
  // Resident set size in bytes.
  tools::Result<std::uint64_t> ResidentBytes() const;
  // Physical memory of the machine in bytes.
  tools::Result<std::uint64_t> TotalMemoryBytes() const;

 private:
  ProcessHandle(std::string root, pid_t pid) : root_(std::move(root)), pid_(pid) {}
  std::string Path(std::string_view name) const;

  std::string root_;
  pid_t pid_;
};

class Service {
 public:
  virtual ~Service() = default;
  // ctx only binds log lines. Fails only when the process handle cannot be opened.
  virtual tools::Result<Desc> DoStats(const tools::Context& ctx) = 0;
  // The same reading where nothing may wait, lock or log (the server's I/O
  // thread): nothing when it cannot be taken so (another reading in progress,
  // no process handle, a failed reading), and then no sample is kept; the
  // caller takes it with DoStats elsewhere.
  virtual std::optional<Desc> TryStats() = 0;
};

// Wall clock of the CPU samples; replaceable so tests can stand time still.
using Clock = std::chrono::steady_clock;
using NowFn = Clock::time_point (*)();

// The service for the program's own process, logging through the system logger.
std::unique_ptr<Service> NewService();
// The same logging through logger (which must outlive the service).
std::unique_ptr<Service> NewService(const tools::logging::Logger& logger);

// The same over another /proc root and process (tests).
std::unique_ptr<Service> NewServiceFor(const tools::logging::Logger& logger, std::string proc_root,
                                       pid_t pid, NowFn now = &Clock::now);

}  // namespace tools::program::metrics_service
