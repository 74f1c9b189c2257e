#include "platform/backend/service/dependency-service/config/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace depsvc::config {
namespace {

using namespace std::chrono_literals;

// A bound too long for the clock counts as none (zero), never as a short or
// negative one; none set means the default.
TEST(ConfiguredBounds, StayInTheClocksRange) {
  struct Case {
    std::int64_t seconds;
    std::chrono::nanoseconds walk, lookup;
  };
  const Case cases[] = {
      {0, 60s, 10s},
      {-5, 60s, 10s},
      {1, 1s, 1s},
      {86'400, 86'400s, 86'400s},
      {10'000'000'000, 0ns, 0ns},  // past what nanoseconds count
      {18'446'744'074, 0ns, 0ns},  // wraps to a fraction of a second in 64-bit nanoseconds
      {9'223'372'036, 0ns, 0ns},   // counted, but now + it overflows
      {std::numeric_limits<std::int64_t>::max(), 0ns, 0ns},
  };
  auto& cfg = Cfg();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.seconds);
    SetDefaults(cfg);
    cfg.Limits.WalkTimeout = tc.seconds;
    cfg.Limits.LookupTimeout = tc.seconds;
    EXPECT_EQ(WalkTimeout(), tc.walk);
    EXPECT_EQ(LookupTimeout(), tc.lookup);
  }
  SetDefaults(cfg);
}

}  // namespace
}  // namespace depsvc::config
