/*
 * Tests the text written for one key and value, the level names and the standard log. The value
 * table checks which values AppendKeyValue writes bare and which it quotes and escapes. The StdLog
 * test captures standard error and parses each line with a regular expression to check level
 * filtering and message quoting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tools/logging/line_text.hpp"
#include "tools/logging/logger.hpp"
#include "tools/testing/capture/capture.hpp"

namespace tools::logging {
namespace {

// One table row: the value given to AppendKeyValue and the text expected after "k=".
struct ValueCase {
  std::string value;
  std::string written;
};

TEST(LineText, ValuesAreBareOrQuotedWithEscapes) {
  const ValueCase cases[] = {
      {"", ""},
      {"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"a:b", R"("a:b")"},
      {"1.0.0\n", R"("1.0.0\n")"},
      {"tab\there", R"("tab\there")"},
      {"cr\r bell\a bs\b ff\f vt\v", R"("cr\r bell\a bs\b ff\f vt\v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII kept
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},           // no-break space
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},       // non-character
      {"bad\xff", R"("bad\xff")"},                   // invalid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xe6\x97", R"("\xe6\x97")"},                 // cut sequence
  };
  for (const auto& c : cases) {
    std::string out;
    AppendKeyValue(out, "k", c.value);
    EXPECT_EQ(out, "k=" + c.written) << "value: " << c.value;
  }
}

TEST(LineText, LocalTimeLayout) {
  // With TZ set to UTC, local time is the instant itself, so the expected text holds in any zone;
  // tzset makes the C library read TZ again.
  setenv("TZ", "UTC", 1);
  tzset();
  // The instant ends in 999 ms, yet the expected seconds are 09: the fraction is dropped, not
  // rounded.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709647629999));
  EXPECT_EQ(FormatLocalTime(t), "2024-03-05 14:07:09");
}

TEST(Level, Names) {
  EXPECT_EQ(LevelName(Level::kPanic), "panic");
  EXPECT_EQ(LevelName(Level::kFatal), "fatal");
  EXPECT_EQ(LevelName(Level::kError), "error");
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
  EXPECT_EQ(LevelName(Level::kInfo), "info");
  EXPECT_EQ(LevelName(Level::kDebug), "debug");
  EXPECT_EQ(LevelName(Level::kTrace), "trace");
}

using tools::testing::CaptureStderr;

TEST(StdLog, WritesInfoAndAboveToStandardError) {
  std::string out = CaptureStderr([] {
    const Logger& log = StdLog();
    // The line break inside the message must come out escaped, so that the line ends only with the
    // break StandardLog adds.
    log.InfofWithCtx(Context::Background(), "Retrying in {}\n", "1s");
    // The println form joins "failed" and 3 with one blank, and that blank makes the value quoted.
    log.ErrorlnWithCtx(Context::Background(), "failed", 3);
    // Debug and trace are above info, the standard log's level, so neither line may appear.
    log.DebugfWithCtx(Context::Background(), "hidden {}", 1);
    log.TracefWithCtx(Context::Background(), "hidden {}", 2);
  });
  // Group 1 is the zone suffix, group 2 the level and group 3 the message as written, quotes
  // included.
  std::regex line(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=(\w+) msg=(.*)\n)re");
  std::vector<std::string> levels, msgs;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    levels.push_back((*it)[2]);
    msgs.push_back((*it)[3]);
  }
  ASSERT_EQ(levels.size(), 2u) << out;
  EXPECT_EQ(levels[0], "info");
  EXPECT_EQ(msgs[0], R"("Retrying in 1s\n")");
  EXPECT_EQ(levels[1], "error");
  EXPECT_EQ(msgs[1], R"("failed 3")");
  EXPECT_EQ(out.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace tools::logging
