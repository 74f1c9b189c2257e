#pragma once
// A log file that rotates by size: when a line would take the file past its
// maximum size, the file is renamed to a backup named after the rotation time
// (UTC, "<name>-2006-01-02T15-04-05.000<ext>") and a new file is started.
// The bytes written are counted, and the file's real size is read when the
// count says it is full: a file that another tool truncated meanwhile
// (copy-and-truncate) is written on, not rotated.
// Backups beyond the count to keep or older than the age limit are removed,
// and the others are gzip-compressed ("<backup>.gz"). Renaming and reopening
// happen on the logging task that rotates; the clean-up (pruning and
// compressing) runs on the file's own background worker, so no logging task
// waits for a backup to be compressed. The clean-up also runs once after the
// file is first opened, which finishes what an earlier process left behind
// (a backup not yet compressed, a half-written archive).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/core/error.hpp"
#include "tools/logging/hooks/hooks.hpp"

namespace tools::logging::hooks {

class RotatingFile {
 public:
  RotatingFile(std::string path, RotationOptions options);
  // Lets a clean-up of this file that is queued or running finish first,
  // then joins the worker.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data with one write(2) under the file's lock, rotating first when
  // it would not fit. Data longer than the maximum size is refused. Data that
  // cannot be written whole (a full disk, a file size limit) is cut off the
  // file again: a line is in the file whole or not at all.
  Status Write(std::string_view data);

  const std::string& path() const { return path_; }

  // Waits until no clean-up of this file is queued or running.
  void WaitCleanUp();

  // What the background clean-up of one file needs.
  struct CleanUp;

 private:
  Status OpenExistingOrNew(std::size_t write_len);
  Status OpenNew();
  Status RotateIfFull(std::int64_t write_len);
  Status Rotate();
  // Takes the first written bytes of data that could not be written whole
  // off the file's end; says in err when that fails.
  void CutBack(std::size_t written, Error& err);
  bool EndsInsideALine(std::int64_t size) const;
  std::string BackupName() const;
  void ScheduleCleanUp();

  const std::string path_;
  const RotationOptions options_;
  std::string dir_, stem_, ext_;
  class CleanUpWorker;
  std::unique_ptr<CleanUpWorker> worker_;

  std::mutex mu_;  // guards fd_, size_, opened_ and open_line_
  int fd_ = -1;
  std::int64_t size_ = 0;
  bool opened_ = false;     // opened once: the start-up clean-up is queued
  bool open_line_ = false;  // the file ends inside a line
};

}  // namespace tools::logging::hooks
