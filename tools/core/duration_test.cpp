/*
 * Checks FormatDuration against a table of durations and the texts expected for them, covering
 * each unit band, the hours-minutes-seconds form, the dropping of trailing fraction zeros,
 * negative values and both ends of the int64 range.
 */
#include "tools/core/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tools {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, WritesTheFormGoPrints) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1520us, "1.52ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1000001us, "1.000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {3601s, "1h0m1s"},
      {-1500ns, "-1.5\xC2\xB5s"},
      {-5s, "-5s"},
      {-61s, "-1m1s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  // The streamed count names the failing case's input. The minimum case ends in 8, not 7, only
  // because the formatter negates it in unsigned form.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace tools
