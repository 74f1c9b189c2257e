#pragma once
// The rest service that every HTTP handler shares: fills a request record
// from the request, sanitises and validates it, and turns an error into the
// HTTP answer (a ServiceError found anywhere in the chain gives the JSON error
// body with its own status; anything else gives status 500).

#include <memory>
#include <string>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/http/request_context.hpp"
#include "tools/logging/logger.hpp"
#include "tools/program/rest-errors/rest_errors.hpp"
#include "tools/validator/validator.hpp"

namespace extractor::rest_service {

using tools::program::rest_errors::AnswerStatus;
using tools::program::rest_errors::ErrorResponder;
using tools::program::rest_errors::ResponseError;
using tools::program::rest_errors::ResponseErrorOf;

// The body bindings a handler can ask for.
enum class Binding { kJSON };

class Service : public ErrorResponder {
 public:
  Service(tools::validator::Validator validator, tools::validator::Sanitizer sanitizer,
          const tools::logging::Logger& logger)
      : validator_(std::move(validator)), sanitizer_(std::move(sanitizer)), logger_(logger) {}

  // Fills rec from the request body, then sanitises and validates it; the
  // first failing step ends it. A body that cannot be decoded is never quoted.
  template <class T>
  tools::Status Bind(tools::http::RequestContext& c, T& rec,
                     Binding /*binding*/ = Binding::kJSON) const {
    if (auto st = c.BindJSON(rec); !st)
      return tools::Fail(st.error(), "rest_service service Bind ShouldBindWith failed");
    if (auto st = Sanitize(c.Ctx(), rec); !st)
      return tools::Fail(st.error(), "rest_service service Bind Sanitize failed");
    if (auto st = Validate(c.Ctx(), rec); !st)
      return tools::Fail(st.error(), "rest_service service Bind Validate failed");
    return {};
  }

  // The same from the route's path parameters.
  template <class T>
  tools::Status BindUri(tools::http::RequestContext& c, T& rec) const {
    if (auto st = c.BindUri(rec); !st)
      return tools::Fail(st.error(), "rest_service service BindUri ShouldBindUri failed");
    if (auto st = Sanitize(c.Ctx(), rec); !st)
      return tools::Fail(st.error(), "rest_service service BindUri Sanitize failed");
    if (auto st = Validate(c.Ctx(), rec); !st)
      return tools::Fail(st.error(), "rest_service service BindUri Validate failed");
    return {};
  }

  template <class T>
  tools::Status Sanitize(const tools::Context& ctx, T& rec) const {
    return tools::validator::Sanitize(sanitizer_, ctx, rec);
  }

  template <class T>
  tools::Status Validate(const tools::Context& ctx, const T& rec) const {
    return tools::validator::Validate(validator_, ctx, rec);
  }

  // Logs the error and writes the whole answer, stopping the handler chain.
  void ResponseError(tools::http::RequestContext& c, const tools::Error& err) const override;

 private:
  tools::validator::Validator validator_;
  tools::validator::Sanitizer sanitizer_;
  const tools::logging::Logger& logger_;
};

// The rest service logging through the system logger. Stops the program when
// the validator cannot be set up.
std::shared_ptr<Service> NewRestService();
// The same logging through logger (which must outlive the service).
std::shared_ptr<Service> NewRestService(const tools::logging::Logger& logger);

}  // namespace extractor::rest_service
