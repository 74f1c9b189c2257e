#pragma once
// Writing to the console (standard output and standard error).
//
// The programs ignore SIGPIPE (IgnoreWriteSignals), so a console whose reader
// has gone (a pipe to `head`, a log collector that restarted) fails a write
// with EPIPE instead of ending the process. Every console write therefore
// reports its failure, and its caller decides what the loss costs: a log line
// is lost for the console only, the file and the broker still have it.

#include <string_view>

#include "tools/core/error.hpp"

namespace tools::logging {

// Writes all of text to fd, going on after a signal or a short write; the
// failure names the console ("write standard output: Broken pipe").
Status WriteConsole(int fd, std::string_view text);

// Makes a write that the outside refuses an error of that write, not a signal
// that ends the process: SIGPIPE (a pipe or socket whose reader has gone) and
// SIGXFSZ (a file past the process's file size limit, as a disk that is full)
// are ignored from here on. Called first thing by every program.
void IgnoreWriteSignals();

}  // namespace tools::logging
