/*
 * Builds, on first use, one registration record that names the description "swagger" and points at
 * the template, leaving title, version, host and the rest at their defaults. Register hands that
 * record to the API page.
 */
#include "platform/backend/extractor/docs/docs.hpp"

namespace extractor::docs {

extern const std::string_view kDocTemplate;

namespace {

SwaggerInfo MakeInfo() {
  SwaggerInfo info;
  info.InfoInstanceName = "swagger";
  info.SwaggerTemplate = kDocTemplate;
  return info;
}

}  // namespace

const SwaggerInfo& Info() {
  // The function-local static is built on the first call and then shared, so callers that want
  // other values copy it, as the tests do.
  static const SwaggerInfo info = MakeInfo();
  return info;
}

void Register() {
  Register(Info());
}

}  // namespace extractor::docs
