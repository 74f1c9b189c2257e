// The logging set-up after registration, against the test broker.

#include "tools/logging/system-logger/initialize.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/reconnecting_connection.hpp"
#include "tools/rabbitmq/testing/amqp_testing.hpp"

namespace tools::logging {
namespace {

using namespace std::chrono_literals;

// Records each formatted line it receives.
class Recorder final : public hooks::Hook {
 public:
  std::vector<Level> Levels() const override {
    return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
            Level::kInfo,  Level::kTrace, Level::kDebug};
  }
  Status Fire(Entry& entry) override {
    std::string line;
    if (auto st = entry.formatter->Format(entry, line); !st) return st;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The body runs in a child process: the broker connection's threads must not
// outlive it in the test process, whose death tests fork.
void AddsTheBrokerSinkUnderTheNewFields() {
  auto broker = rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(broker.has_value()) << rabbitmq::testing::kMissingBroker;
  auto ctx = Context::Background();
  auto dial = [url = broker->URL()](const Context& ctx) {
    return rabbitmq::DialWithConfig(url, {}, ctx);
  };
  // A service name of this run only: other runs ship to the same exchange.
  const std::string name = "Unit-svc-" + std::to_string(std::random_device{}());
  const std::string key = "logstash." + name + ".system";
  auto tap = rabbitmq::testing::TapTopicExchange(*broker, "logstash", key);
  ASSERT_TRUE(tap) << tap.error().Text();
  auto& stream = tap->stream;

  auto first = dial(ctx);
  ASSERT_TRUE(first) << first.error().Text();
  auto conn = rabbitmq::NewConnection(*first, dial);

  auto console = std::make_shared<Recorder>();
  StoreGlobalLogger(New());
  StoreGlobalLogger(NewSystemLogger("unit-svc", 0, "v1\n", {console}));
  ASSERT_TRUE(InitializeSystemLogger(name, conn, 9));
  GlobalLogger().InfofWithCtx(ctx, "after {}", "registration");

  // The console sink stays and sees the line once, with the new fields.
  auto lines = console->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("message=\"after registration\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" instanceID=9 serviceName=" + name + " "), std::string::npos)
      << lines[0];

  // The broker gets exactly the same line, once.
  std::vector<rabbitmq::Delivery> got;
  auto [wctx, cancel] = ctx.WithTimeout(1s);
  while (auto d = stream->Receive(wctx)) got.push_back(std::move(*d));
  cancel();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].RoutingKey, key);
  EXPECT_EQ(got[0].Message.Body, lines[0]);

  StoreGlobalLogger(New());
  conn->Close(ctx);
  // Clean-up once every check is done: a close that fails changes nothing.
  Ignore(tap->connection->Close(ctx));
}

TEST(InitializeSystemLogger, AddsTheBrokerSinkUnderTheNewFields) {
  EXPECT_EXIT(
      {
        AddsTheBrokerSinkUnderTheNewFields();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A fatal line ends the process, but not before what waits for the broker
// has gone out: the lines written just before it and the fatal line itself.
// The child is a fresh process (the threadsafe style runs this test again up
// to the statement), so the tap's threads here never meet a fork.
TEST(SystemLogger, FatalLineShipsEveryLineQueuedBeforeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto broker = rabbitmq::testing::BrokerFromEnv();
  ASSERT_TRUE(broker.has_value()) << rabbitmq::testing::kMissingBroker;
  // A service name of this run only, the same in the child.
  constexpr const char* kNameVar = "ZT_TEST_FATAL_SERVICE";
  if (std::getenv(kNameVar) == nullptr) {
    ::setenv(kNameVar, ("Fatal-svc-" + std::to_string(std::random_device{}())).c_str(), 1);
  }
  const std::string name = std::getenv(kNameVar);
  auto tap =
      rabbitmq::testing::TapTopicExchange(*broker, "logstash", "logstash." + name + ".system");
  ASSERT_TRUE(tap) << tap.error().Text();

  // Written in a burst, so that lines still wait for the broker when the
  // fatal line comes; few enough for a busy 2-core machine to ship them
  // within the bound (200 were not, while other tests loaded the broker).
  constexpr int kLines = 20;
  EXPECT_EXIT(
      {
        auto dial = [url = broker->URL()](const Context& ctx) {
          return rabbitmq::DialWithConfig(url, {}, ctx);
        };
        auto first = dial(Context::Background());
        if (!first) std::_Exit(2);
        StoreGlobalLogger(New());
        if (!InitializeSystemLogger(name, rabbitmq::NewConnection(*first, dial), 3)) std::_Exit(3);
        for (int i = 0; i < kLines; ++i) {
          GlobalLogger().InfofWithCtx(Context::Background(), "line {} before the end", i);
        }
        LoadGlobalLogger()->Fatalf("the fatal line");
      },
      ::testing::ExitedWithCode(1), "");

  // Every line, or until a deadline only a lost line reaches; then a short
  // quiet, in which a line sent twice would show.
  std::vector<std::string> got;
  auto receive = [&](std::chrono::milliseconds within, std::size_t until) {
    auto [wctx, cancel] = Context::Background().WithTimeout(within);
    while (got.size() < until) {
      auto d = tap->stream->Receive(wctx);
      if (!d) break;
      got.push_back(std::move(d->Message.Body));
    }
    cancel();
  };
  receive(30s, kLines + 1);
  receive(200ms, kLines + 2);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kLines) + 1)
      << "first: " << got.front() << "last: " << got.back();
  EXPECT_NE(got.back().find("logLevel=fatal message=\"the fatal line\""), std::string::npos)
      << got.back();
  Ignore(tap->connection->Close(Context::Background()));  // clean-up, as above
}

}  // namespace
}  // namespace tools::logging
