#pragma once
// The dependency service's API description (Swagger 2.0), served by the
// description route under the instance name "swagger".

#include "tools/program/api-page/api_page.hpp"

namespace depsvc::docs {

const tools::program::api_page::SwaggerInfo& Info();

// Registers the description under "swagger", replacing any other.
void Register();

}  // namespace depsvc::docs
