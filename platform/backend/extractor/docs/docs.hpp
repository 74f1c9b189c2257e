#pragma once
// The API description of the extractors (Swagger 2.0) and the files of the
// page that shows it. The page's script, style and image files are embedded
// into the binary at build time from the pinned swagger-ui-dist package.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/error.hpp"

namespace extractor::docs {

// Registration data of a description: the values filled into its template.
struct SwaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
  std::string_view SwaggerTemplate;
};

// The description of this program, registered under "swagger" at start-up.
const SwaggerInfo& Info();

// Registers a description under its instance name (a later one replaces it).
void Register(const SwaggerInfo& info);

// The document of the named instance rendered from its template; fails when
// nothing is registered under that name.
tools::Result<std::string> ReadDoc(std::string_view instance = "swagger");

// One file of the page.
struct Asset {
  std::string_view Name;
  std::string_view ContentType;
  std::string_view Bytes;
};

// The page's file of that name (index.html and the embedded script, style and
// image files); nothing for any other name. Names are looked up, never joined
// to a path.
std::optional<Asset> FindAsset(std::string_view name);

// Every file of the page (for tests and diagnostics).
std::vector<Asset> Assets();

}  // namespace extractor::docs
