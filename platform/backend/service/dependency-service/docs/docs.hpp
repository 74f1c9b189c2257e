#pragma once
// The dependency service's API description (Swagger 2.0), served by the
// description route under the instance name "swagger".

#include "platform/backend/extractor/docs/docs.hpp"

namespace depsvc::docs {

const extractor::docs::SwaggerInfo& Info();

// Registers the description under "swagger", replacing any other.
void Register();

}  // namespace depsvc::docs
