#pragma once
// The rest service of the dependency service: fills a request record from the
// request, sanitises and validates it, and turns an error into the answer.
// Only this program's own ServiceError keeps its HTTP code; every other error,
// the toolkit's service errors included, is answered 500 "Unhandled error".

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend/service/dependency-service/internal/server-errors/server_errors.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/http/request_context.hpp"
#include "tools/logging/logger.hpp"
#include "tools/program/rest-errors/rest_errors.hpp"
#include "tools/validator/validator.hpp"

namespace depsvc::rest_service {

// The JSON error body every program answers with.
using tools::program::rest_errors::ResponseError;

// This program records no spans, so every answer carries this trace id.
inline const std::string kNoTraceID(32, '0');

// The body bindings a handler can ask for.
enum class Binding { kJSON };

// Failed fields as the error details: positions written as ".0" instead of
// "[0]", the failed rule and its parameter.
std::vector<server_errors::ValidationErrorField> parseValidationError(
    const std::vector<tools::validator::FieldError>& errors);

class Service : public tools::program::rest_errors::ErrorResponder {
 public:
  Service(tools::validator::Validator validator, tools::validator::Sanitizer sanitizer,
          const tools::logging::Logger& logger)
      : validator_(std::move(validator)), sanitizer_(std::move(sanitizer)), logger_(logger) {}

  // Fills rec from the request body, then sanitises and validates it. Only a
  // failure to fill is wrapped; sanitise and validate errors come back as
  // they are.
  template <class T>
  tools::Status Bind(tools::http::RequestContext& c, T& rec,
                     Binding /*binding*/ = Binding::kJSON) const {
    if (auto st = c.BindJSON(rec); !st)
      return tools::Fail(st.error(), "rest_service service Bind ShouldBindWith failed");
    if (auto st = Sanitize(c.Ctx(), rec); !st) return st;
    return Validate(c.Ctx(), rec);
  }

  // The same from the route's path parameters.
  template <class T>
  tools::Status BindUri(tools::http::RequestContext& c, T& rec) const {
    if (auto st = c.BindUri(rec); !st)
      return tools::Fail(namingValue(st.error()),
                         "rest_service service BindUri ShouldBindUri failed");
    if (auto st = Sanitize(c.Ctx(), rec); !st) return st;
    return Validate(c.Ctx(), rec);
  }

  // Writes the answer for err and stops the handler chain.
  void ResponseError(tools::http::RequestContext& c, const tools::Error& err) const override;

  template <class T>
  tools::Status Sanitize(const tools::Context& /*ctx*/, T& rec) const {
    if (auto st = sanitizer_.Struct(rec); !st)
      return tools::Fail(server_errors::BadRequest(st.error().Text(), st.error()));
    return {};
  }

  template <class T>
  tools::Status Validate(const tools::Context& /*ctx*/, const T& rec) const {
    auto errors = validator_.Struct(rec);
    if (!errors) return tools::Fail(server_errors::BadRequest("validation error", errors.error()));
    if (errors->empty()) return {};
    return tools::Fail(validationFailed(*errors));
  }

 private:
  // A path parameter that does not parse is named with its value: the path
  // is the caller's own and shows in the request log anyway.
  static tools::Error namingValue(const tools::Error& err);
  static tools::Error validationFailed(const std::vector<tools::validator::FieldError>& errors);

  tools::validator::Validator validator_;
  tools::validator::Sanitizer sanitizer_;
  const tools::logging::Logger& logger_;
};

// The answer body of this program's ServiceError (code, title, message and
// details from the record, the source's text as "error").
ResponseError parseServiceError(const server_errors::ServiceError& err);

// The rest service whose unhandled-error lines go to the system logger.
std::shared_ptr<Service> NewRestService();
// The same logging through logger (which must outlive the service).
std::shared_ptr<Service> NewRestService(const tools::logging::Logger& logger);

}  // namespace depsvc::rest_service
