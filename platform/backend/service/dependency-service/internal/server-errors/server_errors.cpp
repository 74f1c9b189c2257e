/*
 * Formats the service's error records and wraps them into tools::Error values that carry the
 * record as payload. BadRequest and Validation fill a ServiceError with a fixed type, a fixed
 * title and code 400.
 */
#include "platform/backend/service/dependency-service/internal/server-errors/server_errors.hpp"

#include <fmt/format.h>

namespace depsvc::server_errors {

std::string ServiceError::Error() const {
  // Type "bad request", title "Bad request" and message "no id" give "[bad request] - Bad request:
  // no id"; a source with text "eof" appends ", error: eof".
  if (SourceError)
    return fmt::format("[{}] - {}: {}, error: {}", Type, Title, Message, SourceError->Text());
  return fmt::format("[{}] - {}: {}", Type, Title, Message);
}

std::string ValidationError::Error() const {
  return message.empty() ? std::string("validation error") : message;
}

tools::Error AsError(ServiceError se) {
  // The text and the cause are taken before se is moved into the payload, because se's members are
  // not read after that move.
  std::string text = se.Error();
  std::optional<tools::Error> cause = se.SourceError;
  return tools::Error::WithPayload(std::move(text), std::move(se), std::move(cause));
}

tools::Error AsError(ValidationError ve) {
  std::string text = ve.Error();
  return tools::Error::WithPayload(std::move(text), std::move(ve));
}

// Errors stays empty, so the record lists no field failures.
tools::Error BadRequest(std::string message, std::optional<tools::Error> source) {
  return AsError(ServiceError{.Type = std::string(BadRequestErrorType),
                              .Title = "Bad request",
                              .Message = std::move(message),
                              .HttpCode = 400,
                              .SourceError = std::move(source),
                              .Errors = {}});
}

tools::Error Validation(std::string message, std::optional<tools::Error> source) {
  return AsError(ServiceError{.Type = std::string(ValidationErrorType),
                              .Title = "Validation request error",
                              .Message = std::move(message),
                              .HttpCode = 400,
                              .SourceError = std::move(source),
                              .Errors = {}});
}

}  // namespace depsvc::server_errors
