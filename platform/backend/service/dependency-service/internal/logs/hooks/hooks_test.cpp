/*
 * Tests the broker line format, the fixed routing key, the loop guard and the error path of
 * RabbitmqHook. The hooks are built straight from lambdas, so no queue or broker is involved. A
 * last test changes TZ to check the zone offset in the time.
 */
#include "platform/backend/service/dependency-service/internal/logs/hooks/hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace depsvc::logs::hooks {
namespace {

using tools::logging::Entry;
using tools::logging::Level;

struct Published {
  std::string key;
  std::string body;
};

// The data keys mix cases and include a value with a newline, so the tests exercise both byte
// ordering and quoting.
Entry MakeEntry() {
  Entry e;
  e.level = Level::kInfo;
  e.message = "hello world";
  e.time = std::chrono::system_clock::time_point(
      std::chrono::seconds(1709647629));  // 2024-03-05T14:07:09Z
  e.data = {{"serviceName", "dependency-service"},
            {"instanceID", "7"},
            {"Datetime", "1709647629000"},
            {"traceId", std::string(32, '0')},
            {"serviceVersion", "1.1.0\n"}};
  return e;
}

TEST(BrokerFormatter, LineForm) {
  Entry e = MakeEntry();
  // A data key named like a fixed pair must move under "fields.".
  e.data["msg"] = "clash";
  std::string out;
  ASSERT_TRUE(BrokerFormatter().Format(e, out));
  // Values with spaces or escapes are quoted and plain ones are not. The time ends in Z, so this
  // holds only while the local zone has offset zero.
  EXPECT_EQ(
      out,
      "time=\"2024-03-05T14:07:09Z\" level=info msg=\"hello world\" Datetime=1709647629000 "
      "fields.msg=clash instanceID=7 serviceName=dependency-service serviceVersion=\"1.1.0\\n\" "
      "traceId=00000000000000000000000000000000\n");
}

TEST(BrokerFormatter, EmptyMessageIsLeftOut) {
  Entry e;
  e.level = Level::kError;
  e.time = std::chrono::system_clock::time_point(std::chrono::seconds(0));
  std::string out;
  ASSERT_TRUE(BrokerFormatter().Format(e, out));
  // With no message, error text or data, only time and level remain.
  EXPECT_EQ(out, "time=\"1970-01-01T00:00:00Z\" level=error\n");
}

TEST(RabbitmqHook, PublishesUnderTheFixedKey) {
  std::vector<Published> seen;
  RabbitmqHook hook([&](const std::string& key, tools::rabbitmq::Publishing msg) -> tools::Status {
    seen.push_back({.key = key, .body = msg.Body});
    return {};
  });
  EXPECT_EQ(hook.Levels().size(), 7u);
  Entry e = MakeEntry();
  ASSERT_TRUE(hook.Fire(e));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].key, "logstash.manager.system");
  EXPECT_TRUE(seen[0].body.starts_with(
      "time=\"2024-03-05T14:07:09Z\" level=info msg=\"hello world\" Datetime="));
}

// The real marker suppresses the publish. A bool stored under the marker's key string does not,
// since only the private contextKey type matches.
TEST(RabbitmqHook, LinesLoggedForThePublishAreNotPublishedAgain) {
  int calls = 0;
  RabbitmqHook hook([&](const std::string&, tools::rabbitmq::Publishing) {
    ++calls;
    return tools::Status{};
  });
  Entry e = MakeEntry();
  e.context = WithoutBrokerLogging(tools::Context::Background());
  ASSERT_TRUE(hook.Fire(e));
  EXPECT_EQ(calls, 0);
  // A value under an unrelated key does not count as the marker.
  e.context =
      tools::Context::Background().WithValue("depsvc.logs.hooks.contextKey/publishing", true);
  ASSERT_TRUE(hook.Fire(e));
  EXPECT_EQ(calls, 1);
}

TEST(RabbitmqHook, ADroppedLineIsReported) {
  RabbitmqHook hook([](const std::string&, tools::rabbitmq::Publishing) -> tools::Status {
    return tools::Fail("log queue full");
  });
  Entry e = MakeEntry();
  auto st = hook.Fire(e);
  ASSERT_FALSE(st);
  // The publish error keeps its own text behind the hook's prefix.
  EXPECT_EQ(st.error().Text(), "logs RabbitmqHook Fire Publish failed: log queue full");
}

}  // namespace
}  // namespace depsvc::logs::hooks

namespace depsvc::logs::hooks {
namespace {

// TZ is set and tzset is called so localtime_r sees each zone. St_Johns checks a half-hour offset,
// and UTC is restored for the other tests.
TEST(BrokerFormatter, LocalTimeCarriesTheZoneOffset) {
  ::setenv("TZ", "Europe/Moscow", 1);
  ::tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));
  EXPECT_EQ(FormatRFC3339Local(t), "2024-03-05T17:07:09+03:00");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339Local(t), "2024-03-05T10:37:09-03:30");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace
}  // namespace depsvc::logs::hooks
