/*
 * Checks makeLogDir in a fresh temporary directory: the modes of the created parents, a rerun over
 * existing directories, a relative name, and a plain file in the way.
 */
#include "platform/backend/service/dependency-service/internal/logs/logs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace depsvc::logs {
namespace {

TEST(LogDir, CreatesEveryMissingParentWith0775BeforeTheMask) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "depsvc-logs-XXXXXX").string();
  const std::filesystem::path base = ::mkdtemp(tmpl.data());
  // With umask 0, the test sees the 0775 passed to mkdir unmasked.
  const mode_t old = ::umask(0);
  auto st = makeLogDir((base / "a" / "b" / "file.log").string());
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  for (auto dir : {base / "a", base / "a" / "b"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    EXPECT_EQ(info.st_mode & 0777, 0775u) << dir;
  }
  // An existing directory is no failure; a file in the way is.
  EXPECT_TRUE(makeLogDir((base / "a" / "b" / "other.log").string()));
  EXPECT_TRUE(makeLogDir("relative.log"));
  { std::ofstream((base / "plain").string()) << "x"; }
  // base/plain exists as a file, so the final stat check fails.
  EXPECT_FALSE(makeLogDir((base / "plain" / "x.log").string()));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace depsvc::logs
