#include "tools/middleware/log_middleware.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <memory>
#include <unordered_set>

#include "tools/middleware/log_format.hpp"
#include "tools/middleware/mask.hpp"

namespace tools::middleware {

std::string DefaultLogFormatter(const LogParams& p) {
  std::string keys;
  if (p.Keys != nullptr) {
    for (const auto& [k, v] : *p.Keys) keys += (keys.empty() ? "" : " ") + k;
  }
  auto stamp = std::chrono::floor<std::chrono::microseconds>(p.TimeStamp);
  return fmt::format(
      "Request={} {} | TimeStamp={:%Y-%m-%dT%H:%M:%S}Z | StatusCode={} | Latency={} | ClientIP={} "
      "| Method={} | "
      "Path={} | ErrorMessage={} | BodySize={} | Keys=[{}] | ResponseBody={}",
      p.Method, p.Path, stamp, p.StatusCode, FormatDuration(p.Latency), p.ClientIP, p.Method,
      p.Path, p.ErrorMessage, p.BodySize, keys, p.ResponseBody);
}

http::HandlerFunc LogMiddleware(LoggerConfig config) {
  struct Shared {
    LoggerConfig config;
    std::unordered_set<std::string> skip;
  };
  auto shared = std::make_shared<Shared>();
  for (const auto& p : config.SkipPaths) shared->skip.insert(p);
  if (config.Logger == nullptr) config.Logger = &logging::StdLog();
  shared->config = std::move(config);

  return [shared](http::RequestContext& c) {
    const auto& cfg = shared->config;
    if (shared->skip.contains(c.Path())) {
      // Never logged (health checks and metrics): nothing to measure or capture.
      c.Next();
      return;
    }
    auto start = std::chrono::steady_clock::now();
    std::string path = c.Path();
    std::string raw_query = c.RawQuery();

    // The capture keeps a bounded prefix: a streamed answer is neither held in
    // memory whole nor logged as one huge line.
    std::shared_ptr<CaptureBuffer> capture;
    if (cfg.WithResponse) {
      capture = std::make_shared<CaptureBuffer>();
      c.ObserveBody([capture](std::string_view bytes) { capture->Append(bytes); });
    }

    c.Next();

    LogParams p;
    p.Request = &c.Req();
    p.Keys = &c.Keys();
    p.TimeStamp = std::chrono::system_clock::now();
    p.Latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    p.ClientIP = c.ClientIP();
    p.Method = c.Method();
    p.StatusCode = c.StatusCode();
    std::vector<RequestError> errors;
    for (const auto& e : c.Errors()) errors.push_back({MaskSecrets(e.Text()), std::nullopt});
    p.ErrorMessage = FormatErrorMessage(errors);
    p.BodySize = c.Size();
    if (capture) p.ResponseBody = capture->MaskedText();
    p.Path = raw_query.empty() ? path : MaskQuerySecrets(path + "?" + raw_query);

    std::string message = cfg.Formatter ? cfg.Formatter(p) : DefaultLogFormatter(p);
    if (!p.ErrorMessage.empty()) {
      cfg.Logger->ErrorlnWithCtx(c.Ctx(), message);
    } else {
      cfg.Logger->InfolnWithCtx(c.Ctx(), message);
    }
  };
}

}  // namespace tools::middleware
