#include "platform/backend/service/dependency-service/internal/tools/rest-service/rest_service.hpp"

#include <fmt/format.h>

#include "tools/logging/system-logger/system_logger.hpp"

namespace depsvc::rest_service {

namespace se = server_errors;

std::vector<se::ValidationErrorField> parseValidationError(
    const std::vector<tools::validator::FieldError>& errors) {
  // The toolkit's reading of the failed fields, in this program's own record.
  std::vector<se::ValidationErrorField> out;
  out.reserve(errors.size());
  for (auto& field : tools::validator::ParseValidationError(errors)) {
    out.push_back(se::ValidationErrorField{std::move(field.Namespace), std::move(field.Key),
                                           std::move(field.Condition)});
  }
  return out;
}

tools::Error Service::namingValue(const tools::Error& err) {
  const auto* bad = err.As<tools::http::UriParamError>();
  if (bad == nullptr) return err;
  // Cut short, so a long path cannot fill the answer and the log line.
  constexpr std::size_t kShown = 64;
  std::string value = fmt::format("{:?}", std::string_view(bad->value).substr(0, kShown));
  if (bad->value.size() > kShown) value += "...";
  return tools::Error(
      fmt::format("uri parameter {}: parsing {}: {}", bad->key, value, bad->reason));
}

tools::Error Service::validationFailed(const std::vector<tools::validator::FieldError>& errors) {
  se::ValidationError ve;
  ve.message = "validation error";
  for (auto& field : parseValidationError(errors)) {
    std::string key = field.Namespace;
    ve.Errors.insert_or_assign(std::move(key), std::move(field));
  }
  // The failed fields stay in the source: callers only learn that the
  // request did not validate.
  return se::Validation("validation error", se::AsError(std::move(ve)));
}

ResponseError parseServiceError(const se::ServiceError& err) {
  return tools::program::rest_errors::ResponseErrorOf(err, kNoTraceID);
}

void Service::ResponseError(tools::http::RequestContext& c, const tools::Error& err) const {
  c.AddError(err);
  if (const auto* found = err.As<se::ServiceError>()) {
    c.AbortWithStatusJSON(tools::program::rest_errors::AnswerStatus(found->HttpCode),
                          parseServiceError(*found));
    return;
  }
  logger_.ErrorfWithCtx(c.Ctx(), "{}", err.Text());
  rest_service::ResponseError body;
  body.HttpCode = 500;
  body.Title = "Unhandled error";
  body.Message = "internal server error";
  if (auto cause = err.Cause()) body.Error = cause->Text();
  body.TraceID = kNoTraceID;
  c.AbortWithStatusJSON(500, body);
}

std::shared_ptr<Service> NewRestService(const tools::logging::Logger& logger) {
  // The standard rules only: no record of this program uses the custom ones
  // of the extractors' request records.
  return std::make_shared<Service>(tools::validator::Validator{}, tools::validator::Sanitizer(),
                                   logger);
}

std::shared_ptr<Service> NewRestService() {
  return NewRestService(tools::logging::GlobalLogger());
}

}  // namespace depsvc::rest_service
