/*
 * Checks the "1.0.0" fallback for an empty text, and that a set text comes back unchanged,
 * trailing newline included.
 */
#include "tools/config/version.hpp"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(Version, FallsBackWhenUnset) {
  VersionText.clear();
  EXPECT_EQ(GetVersion(), "1.0.0");
  VersionText = "1.1.0\n";
  EXPECT_EQ(GetVersion(), "1.1.0\n");
  // Clears the text again so later tests start from the unset state.
  VersionText.clear();
}

}  // namespace
}  // namespace tools
