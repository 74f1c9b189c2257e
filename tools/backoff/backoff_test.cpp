/*
 * Tests the logistic backoff through its public builders. A helper swaps the sleep for a function
 * that records each requested wait, so the full wait table can be checked for three ceilings
 * without time passing. Other tests check the log line and the caller's context it carries, the
 * text of durations, and that a cancelled or timed-out context ends a long wait with the wrapped
 * error. The last test uses the real sleep and the standard log, capturing stderr, so it takes at
 * least one second.
 */
#include "tools/backoff/backoff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "tools/testing/capture/capture.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace tools {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using tools::testing::RecordingLogger;

// Waits of consecutive calls, counted instead of slept.
std::vector<int> Waits(std::chrono::nanoseconds ceiling, int calls) {
  std::vector<int> waits;
  RecordingLogger log{logging::Level::kInfo};
  // The lambda captures waits by reference, so the backoff must not outlive this call. Returning
  // true reports each wait as completed, so BackoffRetry never consults the context.
  auto b =
      NewBackoff(ceiling, BackoffWithLogger(log), BackoffWithWait([&](const Context&, seconds d) {
                   waits.push_back(static_cast<int>(d.count()));
                   return true;
                 }));
  for (int i = 0; i < calls; ++i) EXPECT_TRUE(b->BackoffRetry(Context::Background()));
  return waits;
}

TEST(Backoff, WaitTableForEveryAttempt) {
  auto expected15 = [](int n) {
    if (n <= 9) return 1;
    if (n <= 11) return 2;
    const int mid[] = {3, 5, 6, 8, 10, 11, 13, 14, 14};  // n = 12 .. 20
    if (n <= 20) return mid[n - 12];
    // At attempt 89, e^(-0.5·74) ≈ 8.5e-17 is below half a double's epsilon, so the denominator
    // rounds to exactly 1 and t is 15 + 1 = 16. At 88, e^(-36.5) ≈ 1.4e-16 still rounds the
    // denominator above 1, leaving t just under 16.
    return n <= 88 ? 15 : 16;
  };
  auto expected5 = [](int n) {
    if (n <= 12) return 1;
    const int mid[] = {2, 2, 3, 4, 4, 5, 5, 5};  // n = 13 .. 20
    if (n <= 20) return mid[n - 13];
    return n <= 88 ? 5 : 6;
  };
  // With 1.5 s the curve tops out at 2.5, truncated to 2. Attempt 16 gives 1.5/(1 + e^-0.5) + 1 ≈
  // 1.93, and attempt 17 gives ≈ 2.10.
  auto expected1_5 = [](int n) { return n <= 16 ? 1 : 2; };
  auto w15 = Waits(seconds(15), 96);
  auto w5 = Waits(seconds(5), 96);
  auto w1_5 = Waits(milliseconds(1500), 96);
  for (int n = 0; n < 96; ++n) {
    EXPECT_EQ(w15[n], expected15(n)) << "ceiling 15s, n=" << n;
    EXPECT_EQ(w5[n], expected5(n)) << "ceiling 5s, n=" << n;
    EXPECT_EQ(w1_5[n], expected1_5(n)) << "ceiling 1.5s, n=" << n;
  }
  EXPECT_THAT(std::vector<int>(w15.begin(), w15.begin() + 22),
              ::testing::ElementsAre(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 5, 6, 8, 10, 11, 13, 14,
                                     14, 15));
}

TEST(Backoff, LogsEachWaitWithTheCallersContext) {
  RecordingLogger log{logging::Level::kInfo};
  auto b = NewBackoff(seconds(15), BackoffWithLogger(log),
                      BackoffWithWait([](const Context&, seconds) { return true; }));
  Context ctx = Context::Background().WithValue("marker", 1);
  for (int i = 0; i < 22; ++i) ASSERT_TRUE(b->BackoffRetry(ctx));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0].level, logging::Level::kInfo);
  EXPECT_EQ(lines[0].message, "Retrying in 1s\n");
  // The logger receives the very context handed to BackoffRetry, so values set by the caller reach
  // the log line.
  EXPECT_NE(lines[0].ctx.Value("marker"), nullptr);
  EXPECT_EQ(lines[21].message, "Retrying in 15s\n");
}

TEST(Backoff, DurationText) {
  EXPECT_EQ(DurationText(seconds(0)), "0s");
  EXPECT_EQ(DurationText(seconds(1)), "1s");
  EXPECT_EQ(DurationText(seconds(59)), "59s");
  EXPECT_EQ(DurationText(seconds(60)), "1m0s");
  EXPECT_EQ(DurationText(seconds(61)), "1m1s");
  EXPECT_EQ(DurationText(seconds(3600)), "1h0m0s");
  EXPECT_EQ(DurationText(seconds(3723)), "1h2m3s");
}

TEST(Backoff, CancelledContextReturnsAtOnceWithWrappedError) {
  RecordingLogger log{logging::Level::kInfo};
  auto b = NewSigmoidBackoff(seconds(15), {BackoffWithLogger(log)});
  b->attempts = 89;  // the next wait is 16 seconds
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto start = std::chrono::steady_clock::now();
  auto st = b->BackoffRetry(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tools sigmoidBackoff BackoffRetry Done failed: context canceled");
  // Far below the 16 s wait, so the already-cancelled context ended the sleep rather than the
  // timer running out.
  EXPECT_LT(took, seconds(8));
  EXPECT_EQ(b->attempts, 90);  // the attempt still counts
  // The line is logged before the wait starts, so even a call that fails at once logs exactly one
  // line.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].message, "Retrying in 16s\n");
}

TEST(Backoff, DeadlineEndsTheWait) {
  auto b = NewSigmoidBackoff(seconds(15), {});
  b->logger.reset();  // an empty logger logs nothing
  b->attempts = 89;
  // A 50 ms deadline against a 16 s wait: the deadline ends the sleep, and the error text names
  // the deadline instead of a cancellation.
  auto [ctx, cancel] = Context::Background().WithTimeout(milliseconds(50));
  CancelOnExit guard(cancel);
  auto st = b->BackoffRetry(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "tools sigmoidBackoff BackoffRetry Done failed: context deadline exceeded");
}

using tools::testing::CaptureStderr;

TEST(Backoff, BackgroundContextWaitsTheFullSecondOnTheStandardLog) {
  // No options, so the wait is the context's own sleep and the lines go to the standard log, which
  // writes to stderr.
  auto b = NewBackoff(seconds(15));
  Status st;
  std::chrono::steady_clock::duration took{};
  std::string err = CaptureStderr([&] {
    auto start = std::chrono::steady_clock::now();
    st = b->BackoffRetry(Context::Background());
    took = std::chrono::steady_clock::now() - start;
  });
  EXPECT_TRUE(st);
  // Attempt 0 with a 15 s ceiling waits 1 s, so the real sleep takes at least that long.
  EXPECT_GE(took, seconds(1));
  EXPECT_THAT(err, ::testing::HasSubstr(" level=info msg=\"Retrying in 1s\\n\"\n"));
}

}  // namespace
}  // namespace tools
