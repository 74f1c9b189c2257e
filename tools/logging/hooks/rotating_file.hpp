#pragma once
// A log file that rotates by size: when a line would take the file past its
// maximum size, the file is renamed to a backup named after the rotation time
// (UTC, "<name>-2006-01-02T15-04-05.000<ext>") and a new file is started.
// Backups beyond the count to keep or older than the age limit are removed,
// and the others are gzip-compressed ("<backup>.gz"). That clean-up runs on
// the logging task that rotated, after it has let go of the file, so the other
// tasks keep writing meanwhile; no thread of our own outlives a line.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/core/error.hpp"
#include "tools/logging/hooks/hooks.hpp"

namespace tools::logging::hooks {

class RotatingFile {
 public:
  RotatingFile(std::string path, RotationOptions options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data with one write(2) under the file's lock, rotating first when
  // it would not fit. Data longer than the maximum size is refused.
  Status Write(std::string_view data);

  const std::string& path() const { return path_; }

 private:
  Status WriteLocked(std::string_view data);
  Status OpenExistingOrNew(std::size_t write_len);
  Status OpenNew();
  Status Rotate();
  std::string BackupName() const;
  void Mill();
  void MillOnce();

  const std::string path_;
  const RotationOptions options_;
  std::string dir_, stem_, ext_;

  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  std::int64_t size_ = 0;

  std::mutex mill_mu_;  // one clean-up at a time
  std::atomic<bool> mill_pending_{false};
};

}  // namespace tools::logging::hooks
