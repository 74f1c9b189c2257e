#include "tools/program/api-page/api_page.hpp"

#include <map>
#include <mutex>

#include "tools/core/json.hpp"

namespace tools::program::api_page {

namespace detail {
// Generated at build time from the pinned page package.
extern const Asset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
}  // namespace detail

namespace {

// The page itself is ours: it loads the embedded files and the document from
// beside itself, and never asks an outside validator about the document.
constexpr std::string_view kIndexHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>
    html { box-sizing: border-box; overflow-y: scroll; }
    *, *:before, *:after { box-sizing: inherit; }
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script>
    window.onload = function () {
      window.ui = SwaggerUIBundle({
        url: "doc.json",
        dom_id: "#swagger-ui",
        validatorUrl: null,
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl],
        layout: "StandaloneLayout"
      });
    };
  </script>
</body>
</html>
)html";

struct Registry {
  std::mutex mu;
  std::map<std::string, SwaggerInfo, std::less<>> infos;
};

Registry& registry() {
  static Registry r;
  return r;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The line holding place, replaced by `"key": value` or removed when value is empty.
void ReplaceOptionalLine(std::string& s, std::string_view place, std::string_view value) {
  auto pos = s.find(place);
  if (pos == std::string::npos) return;
  if (!value.empty()) {
    s.replace(pos, place.size(), tools::json::Quote(value));
    return;
  }
  auto begin = s.rfind('\n', pos);
  auto end = s.find('\n', pos);
  if (begin == std::string::npos || end == std::string::npos) return;
  s.erase(begin, end - begin);
}

}  // namespace

void Register(const SwaggerInfo& info) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.infos[info.InfoInstanceName] = info;
}

tools::Result<std::string> ReadDoc(std::string_view instance) {
  SwaggerInfo info;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.infos.find(instance);
    if (it == r.infos.end())
      return tools::Fail("no API description registered as " + std::string(instance));
    info = it->second;
  }
  std::string doc(info.SwaggerTemplate);
  if (doc.starts_with('\n')) doc.erase(0, 1);
  std::string schemes;
  tools::json::Writer w(schemes);
  w.BeginArray();
  for (const auto& s : info.Schemes) w.String(s);
  w.EndArray();
  ReplaceAll(doc, "{{.Schemes}}", schemes);
  ReplaceAll(doc, "{{.Description}}", tools::json::Quote(info.Description));
  ReplaceAll(doc, "{{.Title}}", tools::json::Quote(info.Title));
  ReplaceAll(doc, "{{.Version}}", tools::json::Quote(info.Version));
  ReplaceOptionalLine(doc, "{{.Host}}", info.Host);
  ReplaceOptionalLine(doc, "{{.BasePath}}", info.BasePath);
  return doc;
}

std::optional<Asset> FindAsset(std::string_view name) {
  if (name == "index.html") return Asset{"index.html", "text/html; charset=utf-8", kIndexHtml};
  for (std::size_t i = 0; i < detail::kEmbeddedAssetCount; ++i) {
    if (detail::kEmbeddedAssets[i].Name == name) return detail::kEmbeddedAssets[i];
  }
  return std::nullopt;
}

void SwaggerHandler(tools::http::RequestContext& c) {
  const std::string any = c.Param("any");
  std::string_view name = any;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name == "doc.json") {
    auto doc = ReadDoc("swagger");
    if (!doc) {
      c.AbortWithStatus(500);
      return;
    }
    c.Data(200, tools::http::kContentTypeJSON, *doc);
    return;
  }
  if (auto asset = FindAsset(name)) {
    // Embedded in the program: every connection is served from that one copy,
    // however many wait for a slow client.
    c.StaticData(200, asset->ContentType, asset->Bytes);
    return;
  }
  c.String(404, "Not Found");
}

std::vector<Asset> Assets() {
  std::vector<Asset> out{Asset{"index.html", "text/html; charset=utf-8", kIndexHtml}};
  for (std::size_t i = 0; i < detail::kEmbeddedAssetCount; ++i)
    out.push_back(detail::kEmbeddedAssets[i]);
  return out;
}

}  // namespace tools::program::api_page
