#pragma once
// The request log: one line per handled request, written after the rest of the
// handler chain has run.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/http/request_context.hpp"
#include "tools/logging/logger.hpp"

namespace tools::middleware {

// What the formatter receives for one request.
struct LogParams {
  const http::Request* Request = nullptr;
  std::chrono::system_clock::time_point TimeStamp;
  int StatusCode = 200;
  std::chrono::nanoseconds Latency{0};
  std::string ClientIP;
  std::string Method;
  // The URL path, then "?" and the raw query when there is one (secrets masked).
  std::string Path;
  // "Error #01: text\n" per recorded error (secrets masked); empty for none.
  std::string ErrorMessage;
  // Body bytes written; -1 when nothing was written.
  std::int64_t BodySize = -1;
  const std::map<std::string, std::any, std::less<>>* Keys = nullptr;
  // The captured answer (secrets masked, at most CaptureBuffer's cap and a
  // marker); empty unless WithResponse.
  std::string ResponseBody;
};

using LogFormatter = std::function<std::string(const LogParams&)>;

struct LoggerConfig {
  // Where the lines go; null means the process-wide standard log. Must outlive
  // the middleware.
  const logging::Logger* Logger = nullptr;
  LogFormatter Formatter;
  // Request paths (without the query) that are never logged.
  std::vector<std::string> SkipPaths;
  // Capture the answer body for the line.
  bool WithResponse = false;
};

http::HandlerFunc LogMiddleware(LoggerConfig config);

// The rendering used when no formatter is set: every member in order.
std::string DefaultLogFormatter(const LogParams& p);

}  // namespace tools::middleware
