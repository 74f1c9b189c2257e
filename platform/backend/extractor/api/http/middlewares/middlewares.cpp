/*
 * Builds the request-log middleware for the extractor routes from a fixed skip list and a
 * pipe-separated line format, and answers a recovered panic with status 500 and a fixed JSON
 * record.
 */
#include "platform/backend/extractor/api/http/middlewares/middlewares.hpp"

#include <fmt/format.h>

#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/middleware/log_format.hpp"

namespace extractor::middlewares {

// Built once, on the first call; requests to these two paths are left out of the request log.
const std::vector<std::string>& SkipPaths() {
  static const std::vector<std::string> paths = {"/api/v1/metrics", "/api/health-check"};
  return paths;
}

std::string FormatRequestLine(const tools::middleware::LogParams& p) {
  return fmt::format(
      " server request | Latency={} | StatusCode={} | ClientIP={} | Method={} | Path={} | "
      "ResponseBody={} | Error={}",
      tools::middleware::FormatDuration(p.Latency), p.StatusCode, p.ClientIP, p.Method, p.Path,
      p.ResponseBody, p.ErrorMessage);
}

tools::http::HandlerFunc SystemLog(bool withResponse, const tools::logging::Logger& logger) {
  tools::middleware::LoggerConfig cfg;
  cfg.Logger = &logger;
  cfg.Formatter = &FormatRequestLine;
  cfg.SkipPaths = SkipPaths();
  cfg.WithResponse = withResponse;
  return tools::middleware::LogMiddleware(std::move(cfg));
}

// The global logger is looked up once, when the middleware is built, not at each request.
tools::http::HandlerFunc SystemLog(bool withResponse) {
  return SystemLog(withResponse, tools::logging::GlobalLogger());
}

// The panic text never reaches the answer.
void Recovery(tools::http::RequestContext& c, const std::string& /*panic*/) {
  c.AbortWithStatusJSON(500, responseRecovery{"internal server error"});
}

}  // namespace extractor::middlewares
