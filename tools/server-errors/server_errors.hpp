#pragma once
// Service errors: the one error record that carries an HTTP status and a
// human-readable title up to the HTTP layer, and the failed-field record of
// request validation.
//
// The constructors return a tools::Error whose payload is the ServiceError, so
// the HTTP layer finds it with err.As<ServiceError>() however many times it was
// wrapped on its way up.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "tools/core/error.hpp"
#include "tools/core/json.hpp"

namespace tools::server_errors {

// The kind of a ServiceError.
using ServiceErrorType = std::string;

inline constexpr std::string_view BadRequestErrorType = "bad request";
inline constexpr std::string_view ValidationErrorType = "validation error";
inline constexpr std::string_view InternalErrorType = "internal server error";
inline constexpr std::string_view BadGatewayErrorType = "bad gateway";

struct ServiceError {
  ServiceErrorType Type;
  std::string Title;
  std::string Message;
  std::int64_t HttpCode = 0;
  // The cause, when there is one.
  std::optional<tools::Error> SourceError;
  // Structured details; null when absent. For validation: an object from
  // field path to ValidationErrorField.
  json::Any Errors;

  // "[type] - title: message" and, with a cause, ", error: cause".
  std::string Error() const;

  // The record itself as JSON, keyed by member names. The cause has no public
  // members, so it is written as {} (null when there is none); its text never
  // reaches the output.
  bool EncodeJson(json::Writer& w) const;
};

// One failed field of a request record.
struct ValidationErrorField {
  std::string Namespace;  // the field's path; never written to JSON
  std::string Key;        // the failed rule, e.g. "required"
  std::string Condition;  // the rule's parameter, e.g. "0" for gt=0
};

inline auto JsonFields(std::type_identity<ValidationErrorField>) {
  return std::tuple{json::Field("key", &ValidationErrorField::Key),
                    json::Field("condition", &ValidationErrorField::Condition)};
}

// Wraps a ServiceError into an error value: its text is the record's Error()
// text, its payload the record and its cause the record's SourceError.
tools::Error AsError(ServiceError se);

// "bad request", "Bad request", message, 400, source as cause.
tools::Error BadRequest(std::string message, std::optional<tools::Error> source);
// "validation error", "Validation request error", message, 400, details.
tools::Error Validation(std::string message, json::Any errors);
// The same with the failed fields keyed by path (written in byte order of the paths).
tools::Error Validation(std::string message,
                        const std::map<std::string, ValidationErrorField>& errors);
// "internal server error", "Internal server error", "unhandled server error", 500.
tools::Error Internal(std::optional<tools::Error> source);
// "bad gateway", title, empty message, 502.
tools::Error BadGatewayError(std::string title);

}  // namespace tools::server_errors
