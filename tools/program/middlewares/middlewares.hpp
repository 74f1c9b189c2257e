#pragma once
// The request log and the panic answer of every program.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tools/core/json.hpp"
#include "tools/http/request_context.hpp"
#include "tools/logging/logger.hpp"
#include "tools/middleware/log_middleware.hpp"

namespace tools::program::middlewares {

struct responseRecovery {
  std::string Message;
};

inline auto JsonFields(std::type_identity<responseRecovery>) {
  return std::tuple{tools::json::Field("Message", &responseRecovery::Message)};
}

// Paths the request log never writes.
const std::vector<std::string>& SkipPaths();

// " server request | Latency=... | StatusCode=... | ClientIP=... | Method=... |
// Path=... | ResponseBody=... | Error=..."
std::string FormatRequestLine(const tools::middleware::LogParams& p);

// The request log over the system logger, read at each request.
tools::http::HandlerFunc SystemLog(bool withResponse);
// The same over another logger (which must outlive the middleware).
tools::http::HandlerFunc SystemLog(bool withResponse, const tools::logging::Logger& logger);

// The answer to a panic: 500 {"Message":"internal server error"}; the panic
// value is never shown to the caller.
void Recovery(tools::http::RequestContext& c, const std::string& panic);

// Writes a panic report at info level through logger, with secrets in the
// query of any request target it quotes masked and without trailing line
// breaks.
void LogPanicReport(const tools::logging::Logger& logger, std::string_view report);

}  // namespace tools::program::middlewares
