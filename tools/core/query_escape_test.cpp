#include "tools/core/query_escape.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// A malformed escape either refuses the whole text (cookies, request queries
// and paths) or stays as it is (query texts read back from a built address).
TEST(PercentDecode, EscapesPlusesAndMalformedEscapes) {
  struct Case {
    std::string_view in;
    bool plus_as_space;
    std::optional<std::string> refused, kept;
  } cases[] = {
      {"", true, "", ""},
      {"a%20b+c", true, "a b c", "a b c"},
      {"a+b", false, "a+b", "a+b"},
      {"%2f%2F%41", true, "//A", "//A"},
      {"%00", false, std::string(1, '\0'), std::string(1, '\0')},
      {"100%", true, std::nullopt, "100%"},
      {"%4", true, std::nullopt, "%4"},
      {"%zz+1", true, std::nullopt, "%zz 1"},
      {"%%41", false, std::nullopt, "%A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_as_space, MalformedEscape::kRefuse), c.refused) << c.in;
    EXPECT_EQ(PercentDecode(c.in, c.plus_as_space, MalformedEscape::kKeep), c.kept) << c.in;
  }
}

}  // namespace
}  // namespace tools
