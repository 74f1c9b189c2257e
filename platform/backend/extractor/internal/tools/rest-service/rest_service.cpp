#include "platform/backend/extractor/internal/tools/rest-service/rest_service.hpp"

#include "tools/config/exit.hpp"
#include "tools/core/trace.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/middleware/mask.hpp"
#include "tools/server-errors/server_errors.hpp"

namespace extractor::rest_service {

namespace se = tools::server_errors;

namespace {

void parseServiceError(tools::http::RequestContext& c, const se::ServiceError& err) {
  c.AbortWithStatusJSON(AnswerStatus(err.HttpCode),
                        ResponseErrorOf(err, tools::TraceIdHex(c.Ctx())));
}

}  // namespace

void Service::ResponseError(tools::http::RequestContext& c, const tools::Error& err) const {
  // The full text goes to the log only, with any connection-string password masked.
  logger_.ErrorfWithCtx(c.Ctx(), "rest-service ResponseError: {}",
                        tools::middleware::MaskSecrets(err.Text()));
  if (const auto* found = err.As<se::ServiceError>()) {
    parseServiceError(c, *found);
    return;
  }
  // Any other failure: the internal-error record itself, which carries neither
  // the error's text nor a trace identifier.
  auto internal = se::Internal(err);
  c.AbortWithStatusJSON(500, *internal.As<se::ServiceError>());
}

std::shared_ptr<Service> NewRestService(const tools::logging::Logger& logger) {
  auto validator = tools::validator::NewRestValidator();
  if (!validator) {
    logger.Log(tools::Context::Background(), tools::logging::Level::kError,
               validator.error().Text());
    tools::Fatal(validator.error().Text());
  }
  return std::make_shared<Service>(std::move(*validator), tools::validator::Sanitizer(), logger);
}

std::shared_ptr<Service> NewRestService() {
  return NewRestService(tools::logging::GlobalLogger());
}

}  // namespace extractor::rest_service
