#include "tools/program/api-page/api_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tools::program::api_page {
namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ApiPage, PageFilesAreEmbeddedByNameOnly) {
  auto index = FindAsset("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->Bytes.find("<title>Swagger UI</title>"), std::string_view::npos);
  EXPECT_NE(index->Bytes.find("\"doc.json\""), std::string_view::npos);
  EXPECT_EQ(index->ContentType, "text/html; charset=utf-8");

  const char* src = std::getenv("ZT_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  fs::path dist = fs::path(src) / "node_modules" / "swagger-ui-dist";
  for (auto name : {"swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
                    "favicon-32x32.png"}) {
    auto a = FindAsset(name);
    ASSERT_TRUE(a) << name << " is not embedded (run scripts/install-assets.sh and reconfigure)";
    EXPECT_EQ(a->Bytes, ReadWhole(dist / name)) << name;
  }
  for (auto name : {"", "doc.json", "../index.html", "/index.html", "index.css",
                    "oauth2-redirect.html", "package.json", "swagger-ui-bundle.js.map"}) {
    EXPECT_FALSE(FindAsset(name)) << name;
  }
}

}  // namespace
}  // namespace tools::program::api_page
