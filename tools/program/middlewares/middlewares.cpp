/*
 * Sets up the request log and the panic handling shared by programs. SystemLog fills a
 * LoggerConfig with the line formatter, the skipped paths and the response flag and hands it to
 * LogMiddleware; the overload without a logger uses the global one. Recovery answers with a fixed
 * 500 body, and LogPanicReport masks query secrets in the report word by word before logging it.
 */
#include "tools/program/middlewares/middlewares.hpp"

#include <fmt/format.h>

#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/middleware/log_format.hpp"
#include "tools/middleware/mask.hpp"

namespace tools::program::middlewares {

const std::vector<std::string>& SkipPaths() {
  // A function-local static is built once, and callers get a reference to it.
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

tools::http::HandlerFunc SystemLog(bool withResponse) {
  return SystemLog(withResponse, tools::logging::GlobalLogger());
}

void Recovery(tools::http::RequestContext& c, const std::string& /*panic*/) {
  c.AbortWithStatusJSON(500, responseRecovery{"internal server error"});
}

namespace {

// Panic reports quote the request target, whose query may carry a token or a
// password.
std::string MaskReport(std::string_view report) {
  std::string out;
  std::size_t i = 0;
  // Splits on blanks and newlines only, copying each separator back, so the layout survives; e.g.
  // "GET /a?token=x HTTP" masks just the middle word, while tabs do not split words.
  while (i < report.size()) {
    std::size_t j = i;
    while (j < report.size() && report[j] != ' ' && report[j] != '\n') ++j;
    std::string_view word = report.substr(i, j - i);
    out += word.find('?') != std::string_view::npos ? tools::middleware::MaskQuerySecrets(word)
                                                    : std::string(word);
    if (j < report.size()) out.push_back(report[j]);
    // Steps past the separator; at the end j equals the size, so i passes it and the loop stops.
    i = j + 1;
  }
  return out;
}

}  // namespace

void LogPanicReport(const tools::logging::Logger& logger, std::string_view report) {
  std::string text = MaskReport(report);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The report is always written with a background context, so it carries no request trace fields.
  logger.InfolnWithCtx(tools::Context::Background(), text);
}

}  // namespace tools::program::middlewares
