/*
 * Registers the description and checks it three ways: its parsed shape and counts, that values set
 * by the caller come out JSON-escaped under another instance name, and that an external Python
 * Swagger 2.0 validator accepts it.
 */
#include "platform/backend/extractor/docs/docs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/core/json.hpp"

namespace extractor::docs {
namespace {

namespace fs = std::filesystem;

TEST(Docs, DocumentHasEmptyInfoSevenPathsAndEighteenDefinitions) {
  Register();
  auto doc = ReadDoc("swagger");
  ASSERT_TRUE(doc) << doc.error().Text();
  auto v = tools::json::Parse(*doc);
  ASSERT_TRUE(v) << v.error().Text();
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("swagger").as_string(), "2.0");
  EXPECT_EQ(o.at("info").at("title").as_string(), "");
  EXPECT_EQ(o.at("info").at("version").as_string(), "");
  EXPECT_EQ(o.at("info").at("description").as_string(), "");
  EXPECT_TRUE(o.at("schemes").as_array().empty());
  // Info leaves host and basePath empty, so the template drops those lines rather than writing
  // empty values.
  EXPECT_FALSE(o.contains("host"));
  EXPECT_FALSE(o.contains("basePath"));
  const auto& paths = o.at("paths").as_object();
  // These counts mirror the template; they must change whenever a path or definition is added or
  // removed.
  EXPECT_EQ(paths.size(), 7u);
  for (auto p : {"/api/health-check", "/api/v1/check-connection", "/api/v1/get-columns",
                 "/api/v1/get-dsn", "/api/v1/get-rows", "/api/v1/info", "/api/v1/load-data"}) {
    EXPECT_TRUE(paths.contains(p)) << p;
  }
  EXPECT_FALSE(paths.contains("/api/v1/metrics"));
  EXPECT_EQ(o.at("definitions").as_object().size(), 18u);
  EXPECT_EQ(paths.at("/api/health-check").at("get").at("summary").as_string(),
            "Проверка доступности сервиса");
  EXPECT_EQ(paths.at("/api/v1/get-dsn").at("post").at("responses").as_object().size(), 1u);
  EXPECT_EQ(paths.at("/api/v1/load-data").at("post").at("parameters").at(0).at("name").as_string(),
            "query");
}

TEST(Docs, RegisteredValuesAreFilledInEscaped) {
  // Works on a copy so the shared static returned by Info stays unchanged for the other tests.
  SwaggerInfo info = Info();
  info.InfoInstanceName = "other";
  // The embedded quotes would break parsing if the title were placed raw, so a successful parse
  // shows it was JSON-encoded.
  info.Title = "A \"quoted\" title";
  info.Host = "127.0.0.1:6056";
  info.BasePath = "/";
  info.Schemes = {"http"};
  Register(info);
  auto doc = ReadDoc("other");
  ASSERT_TRUE(doc);
  auto v = tools::json::Parse(*doc);
  ASSERT_TRUE(v) << *doc;
  EXPECT_EQ(v->at("info").at("title").as_string(), "A \"quoted\" title");
  EXPECT_EQ(v->at("host").as_string(), "127.0.0.1:6056");
  EXPECT_EQ(v->at("schemes").at(0).as_string(), "http");
  // A name that was never registered yields an error rather than a document.
  EXPECT_FALSE(ReadDoc("nothing-here"));
}

TEST(Docs, DocumentValidatesAsSwagger20) {
  Register();
  auto doc = ReadDoc();
  ASSERT_TRUE(doc);
  // The process id in the file name keeps concurrent test runs from sharing one file.
  fs::path file = fs::temp_directory_path() / ("doc-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << *doc;
  std::string cmd =
      "/usr/bin/python3 -c 'import json,sys\n"
      "from swagger_spec_validator.validator20 import validate_spec\n"
      "validate_spec(json.load(open(sys.argv[1])))\n"
      "print(\"valid\")' " +
      file.string() + " 2>&1";
  // Stderr is merged into the pipe by 2>&1, so the validator's error text shows up in the failure
  // message.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  fs::remove(file);
  // A nonzero status also results when python3 or the validator module is absent, not only when
  // the document is invalid.
  ASSERT_EQ(rc, 0)
      << "the document does not validate (is python3-swagger-spec-validator installed?):\n"
      << out;
  EXPECT_NE(out.find("valid"), std::string::npos) << out;
}

}  // namespace
}  // namespace extractor::docs
