#pragma once
// The dependency service's own service errors. They look like the toolkit's
// but are distinct types on purpose: only these carry their HTTP code to the
// caller; an error of the toolkit's kind (the remote clients' "bad gateway",
// for one) is answered as an unhandled error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "tools/core/error.hpp"
#include "tools/core/json.hpp"

namespace depsvc::server_errors {

using ServiceErrorType = std::string;

inline constexpr std::string_view BadRequestErrorType = "bad request";
inline constexpr std::string_view ValidationErrorType = "validation error";

struct ServiceError {
  ServiceErrorType Type;
  std::string Title;
  std::string Message;
  std::int64_t HttpCode = 0;
  std::optional<tools::Error> SourceError;
  tools::json::Any Errors;  // null: none

  // "[type] - title: message" and, with a source, ", error: source".
  std::string Error() const;
};

// One failed field of a request record.
struct ValidationErrorField {
  std::string Namespace;  // never written out
  std::string Key;
  std::string Condition;
};

inline auto JsonFields(std::type_identity<ValidationErrorField>) {
  return std::tuple{tools::json::Field("key", &ValidationErrorField::Key),
                    tools::json::Field("condition", &ValidationErrorField::Condition)};
}

// The failed fields of one validation.
struct ValidationError {
  std::map<std::string, ValidationErrorField> Errors;
  std::string message;

  // The message, or "validation error" when it is empty.
  std::string Error() const;
};

// Error values carrying the records as payloads, so a search along a chain of
// wrappings (err.As<ServiceError>()) finds them. The text of each is the
// record's Error() text; a ServiceError's cause is its SourceError.
tools::Error AsError(ServiceError se);
tools::Error AsError(ValidationError ve);

// "bad request", "Bad request", message, 400, source.
tools::Error BadRequest(std::string message, std::optional<tools::Error> source);
// "validation error", "Validation request error", message, 400, source.
tools::Error Validation(std::string message, std::optional<tools::Error> source);

}  // namespace depsvc::server_errors
