#pragma once
// The JSON error body every program answers with, and the part of a rest
// service that turns an error into the whole answer. Each program's rest
// service decides which errors keep their own status.

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/http/request_context.hpp"

namespace tools::program::rest_errors {

// The JSON error body.
struct ResponseError {
  std::string Code;
  std::int64_t HttpCode = 0;
  std::string Title;
  std::string Message;
  std::string Error;
  tools::json::Any Errors;  // null: left out
  std::string TraceID;
};

inline auto JsonFields(std::type_identity<ResponseError>) {
  using tools::json::Field;
  using tools::json::kOmitEmpty;
  return std::tuple{Field("code", &ResponseError::Code),
                    Field("httpCode", &ResponseError::HttpCode),
                    Field("title", &ResponseError::Title),
                    Field("message", &ResponseError::Message),
                    Field("error", &ResponseError::Error, kOmitEmpty),
                    Field("errors", &ResponseError::Errors, kOmitEmpty),
                    Field("traceID", &ResponseError::TraceID)};
}

// The error body of a service error record: the toolkit's, or a program's own
// record of the same layout (Type, Title, Message, HttpCode, SourceError,
// Errors).
template <class ServiceErrorRecord>
ResponseError ResponseErrorOf(const ServiceErrorRecord& err, std::string traceID) {
  struct ResponseError body;
  body.Code = err.Type;
  body.HttpCode = err.HttpCode;
  body.Title = err.Title;
  body.Message = err.Message;
  if (err.SourceError) body.Error = err.SourceError->Text();
  body.Errors = err.Errors;
  body.TraceID = std::move(traceID);
  return body;
}

// The status of a service error's answer: its HTTP code. A code outside the
// HTTP range cannot be sent; such a record is a programming fault and is
// answered as an internal failure.
inline int AnswerStatus(std::int64_t httpCode) {
  return httpCode >= 100 && httpCode <= 599 ? static_cast<int>(httpCode) : 500;
}

// The part of a rest service that handlers which bind nothing need: turning
// an error into the whole answer.
class ErrorResponder {
 public:
  virtual ~ErrorResponder() = default;
  // Writes the whole answer for err, stopping the handler chain.
  virtual void ResponseError(tools::http::RequestContext& c, const tools::Error& err) const = 0;
};

}  // namespace tools::program::rest_errors
