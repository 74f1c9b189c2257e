#pragma once
// The API page of a program: its API description (Swagger 2.0), registered
// by name, and the files of the page that shows it, served by the route
// GET /swagger/*any. The page's script, style and image files are embedded
// into the binary at build time from the pinned swagger-ui-dist package.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/http/request_context.hpp"

namespace tools::program::api_page {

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

// GET /swagger/*any: the page's files and the document registered under
// "swagger", by name only.
void SwaggerHandler(tools::http::RequestContext& c);

}  // namespace tools::program::api_page
