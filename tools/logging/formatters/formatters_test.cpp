/*
 * Tests the system chain (WithTraceId around WithDatetime around TextFormatter) end to end through
 * Entry::Bytes. The time zone is pinned to UTC, and a fake clock starts at 1709647629500 ms and
 * moves on 1 ms per reading. Each entry's own time is fixed at kLineTime, so the time= pair and
 * Datetime= differ. The cases cover key order, renaming of clashing keys, quoting and escaping,
 * fields that last across repeated formatting, and how errors are wrapped.
 */
#include "tools/logging/formatters/formatters.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tools/core/trace.hpp"

namespace tools::logging::formatters {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kLineTime{milliseconds(1709647629123)};  // 2024-03-05 14:07:09.123 UTC

class FormattersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pinning TZ and calling tzset makes the local time of the time= pair independent of the
    // host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The system logger's chain with a clock that moves on by 1 ms per reading.
  std::shared_ptr<const Formatter> Chain() {
    // Each reading differs, so a line showing 1709647629500 proves the clock was read exactly
    // once.
    auto now = [this] { return TimePoint(milliseconds(1709647629500 + ticks_++)); };
    return std::make_shared<WithTraceId>(
        std::make_shared<WithDatetime>(std::make_shared<TextFormatter>(), now));
  }
  Entry MakeEntry(Level level, std::string message) {
    Entry e;
    e.formatter = Chain();
    e.time = kLineTime;
    e.level = level;
    e.message = std::move(message);
    return e;
  }
  // The fixture is made anew for each test, so the count starts at 0 every time.
  int ticks_ = 0;
};

TEST_F(FormattersTest, ServiceLineWithSpan) {
  Entry e = MakeEntry(Level::kInfo, "service registry success");
  e.data = {
      {"serviceName", "questdb-extractor"}, {"serviceVersion", "1.0.0\n"}, {"instanceID", "0"}};
  SpanContext span;
  // Trace bytes 1 to 16 come out as the hex digits 0102...0f10 in traceId.
  for (int i = 0; i < 16; ++i) span.trace_id[i] = static_cast<std::uint8_t>(i + 1);
  span.span_id[7] = 1;
  e.context = ContextWithSpan(Context::Background(), span);
  std::string line;
  ASSERT_TRUE(e.Bytes(line));
  EXPECT_EQ(line,
            "time=\"2024-03-05 14:07:09\" logLevel=info message=\"service registry success\" "
            "Datetime=1709647629500 instanceID=0 serviceName=questdb-extractor "
            "serviceVersion=\"1.0.0\\n\" traceId=0102030405060708090a0b0c0d0e0f10\n");
}

TEST_F(FormattersTest, ClashingKeysEmptyMessageAndOrder) {
  Entry e = MakeEntry(Level::kWarning, "");
  // In the expected line, "zeta" has an empty value and prints as "zeta=", and the empty message
  // leaves out the message pair entirely.
  e.data = {{"time", "x"},  {"message", "m y"}, {"logLevel", "z"}, {"zeta", ""},
            {"Alpha", "5"}, {"_u", "1"},        {"logError", "e"}, {"b", "\xc3\xa9t\xc3\xa9"}};
  std::string line;
  ASSERT_TRUE(e.Bytes(line));
  EXPECT_EQ(line,
            "time=\"2024-03-05 14:07:09\" logLevel=warning Alpha=5 Datetime=1709647629500 _u=1 "
            "b=\"\xc3\xa9t\xc3\xa9\" fields.logError=e fields.logLevel=z fields.message=\"m y\" "
            "fields.time=x traceId=00000000000000000000000000000000 zeta=\n");
}

TEST_F(FormattersTest, LoggerErrorTextFollowsMessage) {
  Entry e = MakeEntry(Level::kError, "boom");
  e.err_text = "can not add field \"f\"";
  // The preset Datetime=1 is kept, and the quotes inside the error text are escaped with
  // backslashes.
  e.data = {{"Datetime", "1"}};
  std::string line;
  ASSERT_TRUE(e.Bytes(line));
  EXPECT_EQ(line,
            "time=\"2024-03-05 14:07:09\" logLevel=error message=boom "
            "logError=\"can not add field \\\"f\\\"\" Datetime=1 "
            "traceId=00000000000000000000000000000000\n");
}

TEST_F(FormattersTest, DatetimeKeptTraceIdReplaced) {
  Entry e = MakeEntry(Level::kInfo, "a");
  e.data = {{"Datetime", "42"}, {"traceId", "caller"}};
  std::string first, second;
  ASSERT_TRUE(e.Bytes(first));
  // On the second call the entry already holds Datetime=42, and traceId has already been replaced
  // with zeros, so both lines match.
  ASSERT_TRUE(e.Bytes(second));
  EXPECT_EQ(first,
            "time=\"2024-03-05 14:07:09\" logLevel=info message=a Datetime=42 "
            "traceId=00000000000000000000000000000000\n");
  EXPECT_EQ(first, second);
}

TEST_F(FormattersTest, FirstFormattingFixesDatetimeForLaterSinks) {
  Entry e = MakeEntry(Level::kInfo, "same");
  std::string first, second;
  ASSERT_TRUE(e.Bytes(first));
  // Had the clock been read again, Datetime would be 1709647629501.
  ASSERT_TRUE(e.Bytes(second));  // the clock has moved on meanwhile
  EXPECT_EQ(first, second);
  EXPECT_NE(first.find("Datetime=1709647629500 "), std::string::npos) << first;
}

class FailingFormatter final : public Formatter {
 public:
  Status Format(Entry&, std::string& out) const override {
    out = "partial";
    return Fail("boom");
  }
};

TEST_F(FormattersTest, WrappedFailuresKeepBytesAndName) {
  Entry e = MakeEntry(Level::kInfo, "x");
  e.formatter = std::make_shared<WithTraceId>(std::make_shared<WithDatetime>(
      std::make_shared<FailingFormatter>(), [] { return TimePoint(milliseconds(7)); }));
  std::string out;
  auto st = e.Bytes(out);
  ASSERT_FALSE(st);
  // Each wrapper puts its text in front of the inner error, so the outermost wrapper comes first.
  EXPECT_EQ(st.error().Text(),
            "tools formatters WithTraceId Format Format failed: "
            "tools formatters WithDatetime Format Format failed: boom");
  // The failing formatter's partial bytes stay in out, and the fields both wrappers set beforehand
  // stay on the entry.
  EXPECT_EQ(out, "partial");
  EXPECT_EQ(e.data["Datetime"], "7");
  EXPECT_EQ(e.data["traceId"], std::string(32, '0'));
}

}  // namespace
}  // namespace tools::logging::formatters
