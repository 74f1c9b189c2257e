#pragma once
// The API description of the extractors (Swagger 2.0), shown by the API page.

#include "tools/program/api-page/api_page.hpp"

namespace extractor::docs {

using tools::program::api_page::FindAsset;
using tools::program::api_page::ReadDoc;
using tools::program::api_page::Register;
using tools::program::api_page::SwaggerInfo;

// The description of the extractors.
const SwaggerInfo& Info();

// Registers the description under "swagger", replacing any other.
void Register();

}  // namespace extractor::docs
