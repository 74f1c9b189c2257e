/*
 * Builds ServiceError records for four kinds of failure and turns each into a tools::Error through
 * AsError. AsError keeps the record as the error's payload and the record's SourceError as the
 * error's cause. Each constructor fixes the type, title and HTTP status, and the caller supplies
 * only the message, a cause or the details. Error() gives the record's text, and EncodeJson writes
 * the record's members without the cause's text.
 */
#include "tools/server-errors/server_errors.hpp"

#include <fmt/format.h>

#include <utility>

namespace tools::server_errors {

// With Message empty, BadGatewayError("t") gives "[bad gateway] - t: "; a cause appends ", error:
// " and its text.
std::string ServiceError::Error() const {
  if (SourceError) {
    return fmt::format("[{}] - {}: {}, error: {}", Type, Title, Message, SourceError->Text());
  }
  return fmt::format("[{}] - {}: {}", Type, Title, Message);
}

// Keys are written in a fixed order; the value returned is what writing Errors reported.
bool ServiceError::EncodeJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("Type").String(Type);
  w.Key("Title").String(Title);
  w.Key("Message").String(Message);
  w.Key("HttpCode").Int(HttpCode);
  w.Key("SourceError");
  // Only the presence of a cause shows: an empty object, never its text.
  if (SourceError) {
    w.BeginObject().EndObject();
  } else {
    w.Null();
  }
  w.Key("Errors");
  bool ok = w.Value(Errors);
  w.EndObject();
  return ok;
}

// The text and the cause are taken out first, because se is moved into the payload in the same
// call.
tools::Error AsError(ServiceError se) {
  std::string text = se.Error();
  std::optional<tools::Error> cause = se.SourceError;
  return tools::Error::WithPayload(std::move(text), std::move(se), std::move(cause));
}

tools::Error BadRequest(std::string message, std::optional<tools::Error> source) {
  return AsError(ServiceError{.Type = std::string(BadRequestErrorType),
                              .Title = "Bad request",
                              .Message = std::move(message),
                              .HttpCode = 400,
                              .SourceError = std::move(source),
                              .Errors = nullptr});
}

tools::Error Validation(std::string message, json::Any errors) {
  return AsError(ServiceError{.Type = std::string(ValidationErrorType),
                              .Title = "Validation request error",
                              .Message = std::move(message),
                              .HttpCode = 400,
                              .SourceError = std::nullopt,
                              .Errors = std::move(errors)});
}

// The map is marshalled through ValidationErrorField's JsonFields, which drops Namespace, and is
// then parsed back into json::Any; the map's order gives the byte order of the paths.
tools::Error Validation(std::string message,
                        const std::map<std::string, ValidationErrorField>& errors) {
  // The details travel as JSON: render the map once through our own writer.
  auto text = json::Marshal(errors);
  json::Any details;
  // If marshalling or parsing fails, details stays default-constructed and the error is still
  // built.
  if (text) {
    if (auto parsed = json::Parse(*text)) details = std::move(*parsed);
  }
  return Validation(std::move(message), std::move(details));
}

tools::Error Internal(std::optional<tools::Error> source) {
  return AsError(ServiceError{.Type = std::string(InternalErrorType),
                              .Title = "Internal server error",
                              .Message = "unhandled server error",
                              .HttpCode = 500,
                              .SourceError = std::move(source),
                              .Errors = nullptr});
}

// Message is left empty, so the text ends with ": ".
tools::Error BadGatewayError(std::string title) {
  return AsError(ServiceError{.Type = std::string(BadGatewayErrorType),
                              .Title = std::move(title),
                              .Message = "",
                              .HttpCode = 502,
                              .SourceError = std::nullopt,
                              .Errors = nullptr});
}

}  // namespace tools::server_errors
