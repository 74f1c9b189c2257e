#include "tools/core/query_escape.hpp"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(QueryEscape, KeepsUnreservedBytesAndEscapesTheRest) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"p@ss:w/rd?&=+%", "p%40ss%3Aw%2Frd%3F%26%3D%2B%25"},
      {"\xD0\xB9", "%D0%B9"},
      {std::string_view("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
  std::string out = "k=";
  AppendQueryEscaped(out, "v w");
  EXPECT_EQ(out, "k=v+w");
}

}  // namespace
}  // namespace tools
