/*
 * Exercises DiscoveryWrapper against a fake HTTP discovery server, reached through a real
 * discovery client. The fixture starts the server in SetUp. Make builds a wrapper whose back-off
 * records each requested wait length but sleeps only 20 ms, and Lookups counts the discovery
 * requests the server received. Tests queue one-shot answers with Enqueue ahead of a standing
 * Route, call Do from one or more threads, and check the returned errors, logged lines, recorded
 * waits and look-up counts.
 */
#include "tools/remote/discovery-client/discovery_wrapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include "tools/server-errors/server_errors.hpp"
#include "tools/testing/fake-http/fake_http.hpp"
#include "tools/testing/recording-logger/recording_logger.hpp"

namespace tools::discovery_client {
namespace {

using logging::Level;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordingLogger;
using namespace std::chrono_literals;

// The path the client requests when looking up the service named "manager".
constexpr std::string_view kManagerPath = "/api/v1/discovery/manager";

// A discovery entry body whose back_url is the address the callback receives; Entry("") gives an
// entry without an address.
std::string Entry(std::string back_url) {
  return R"({"id":1,"name":"manager","back_url":")" + back_url + R"("})";
}

class DiscoveryWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    discovery = FakeHttpServer::Start();
    cli = NewClient(remote::NewHTTPClientService(),
                    Config{.DiscoveryAddress = discovery->BaseUrl()}, {ClientWithLogger(log)});
  }
  // Back-off waits of 20 ms instead of seconds; the waited lengths are kept.
  std::unique_ptr<DiscoveryWrapper> Make(std::string name) {
    return NewDiscoveryWrapper(
        cli, std::move(name),
        {DiscoveryWithLogger(log),
         DiscoveryWithBackoffWait([this](const Context& ctx, std::chrono::seconds d) {
           {
             // The back-off runs on whichever thread runs the series, so waits is guarded by mu.
             std::lock_guard lock(mu);
             waits.push_back(d);
           }
           // Returns SleepFor's result, so a context that ends during the sleep still stops the
           // series.
           return ctx.SleepFor(20ms);
         })});
  }
  std::size_t Lookups() const {
    std::size_t n = 0;
    for (const auto& r : discovery->Requests())
      n += r.path.starts_with("/api/v1/discovery/") ? 1 : 0;
    return n;
  }

  std::unique_ptr<FakeHttpServer> discovery;
  RecordingLogger log;
  std::shared_ptr<Interface> cli;
  std::mutex mu;
  std::vector<std::chrono::seconds> waits;
};

TEST_F(DiscoveryWrapperTest, ConcurrentCallersShareOneSeriesOfLookups) {
  // Two failing answers are served first, and every later request gets the entry, so one shared
  // series makes exactly three requests.
  discovery->Enqueue("GET", std::string(kManagerPath), {.status = 500});
  discovery->Enqueue("GET", std::string(kManagerPath), {.status = 404});
  discovery->Route("GET", std::string(kManagerPath),
                   {.status = 200, .body = Entry("http://manager:9000/")});
  auto w = Make("manager");

  std::mutex seen_mu;
  std::multiset<std::string> seen;
  std::vector<std::thread> threads;
  // Eight callers start together; only one of them runs the series, and the rest wait on it.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto st = w->Do(Context::Background(), [&](const Context&, const std::string& base) {
        std::lock_guard lock(seen_mu);
        seen.insert(base);
        return CallbackResult{};
      });
      EXPECT_TRUE(st) << st.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  // Three requests for eight callers; a series per caller would have made more.
  EXPECT_EQ(Lookups(), 3u);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.count("http://manager:9000/"), 8u);  // kept as registered, slash included
  // After each failure the back-off asked for 1 s; the fixture recorded that length but slept only
  // 20 ms.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 1s}));
  EXPECT_EQ(log.At(Level::kInfo),
            (std::vector<std::string>{"Retrying in 1s\n", "Retrying in 1s\n"}));
  auto warnings = log.At(Level::kWarning);
  ASSERT_EQ(warnings.size(), 2u);
  // DetailedText puts the client's own message, with the status, after restoreURL's prefix.
  EXPECT_EQ(warnings[0],
            "tools discovery_client restoreURL Discovery failed: tools discovery_client Discovery "
            "failed: unexpected "
            "response status: 500 Internal Server Error");

  // Resolved for good: failed attempts neither clear the address nor look it up again.
  int calls = 0;
  auto st = w->Do(Context::Background(), [&](const Context&, const std::string&) {
    ++calls;
    return CallbackResult{true, Error("boom")};
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 3);
  // Still three: every retried attempt reused the cached address.
  EXPECT_EQ(Lookups(), 3u);
}

TEST_F(DiscoveryWrapperTest, RetryRequestsRunTheCallbackThreeTimesThenFail) {
  discovery->Route("GET", std::string(kManagerPath), {.status = 200, .body = Entry("http://m")});
  auto w = Make("manager");
  int calls = 0;
  auto st = w->Do(Context::Background(), [&](const Context&, const std::string& base) {
    EXPECT_EQ(base, "http://m");
    ++calls;
    return CallbackResult{true, Error("attempt " + std::to_string(calls))};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 3);
  // Only the last attempt's error is wrapped; the errors of the earlier attempts are dropped.
  EXPECT_EQ(st.error().Text(),
            "tools discovery_client DiscoveryWrapper Do failed: attempts ended: attempt 3");

  calls = 0;
  st = w->Do(Context::Background(), [&](const Context&, const std::string&) {
    ++calls;
    return calls == 1 ? CallbackResult{true, Error("once")} : CallbackResult{};
  });
  EXPECT_TRUE(st);
  // One retry, then an answer: two calls and success.
  EXPECT_EQ(calls, 2);

  // An error without a retry request is not passed on.
  st = w->Do(Context::Background(), [&](const Context&, const std::string&) {
    return CallbackResult{false, Error("x")};
  });
  EXPECT_TRUE(st);
  // One look-up served all three Do calls.
  EXPECT_EQ(Lookups(), 1u);
}

TEST_F(DiscoveryWrapperTest, DiscoveryDownEndsWithTheCallersContext) {
  discovery->Route("GET", std::string(kManagerPath), {.status = 503});
  // Whether the caller's context had ended when each back-off wait returned.
  std::vector<bool> ended_at_wait;
  // There is no Timeout option, so the series runs under the caller's 300 ms context, and only
  // that context ends it.
  auto w =
      NewDiscoveryWrapper(cli, "manager",
                          {DiscoveryWithLogger(log),
                           DiscoveryWithBackoffWait([&](const Context& ctx, std::chrono::seconds) {
                             const bool full = ctx.SleepFor(20ms);
                             // Records whether the context had ended by the time the sleep
                             // returned.
                             ended_at_wait.push_back(ctx.Done());
                             return full;
                           })});
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  CancelOnExit done(cancel);
  bool called = false;
  auto st = w->Do(ctx, [&](const Context&, const std::string&) {
    called = true;
    return CallbackResult{};
  });
  // Judged against the deadline itself: a clock started by the test after
  // WithTimeout would miss whatever time passed in between.
  const auto ended = Context::Clock::now();
  ASSERT_FALSE(st);
  // The address was never found, so the callback never ran.
  EXPECT_FALSE(called);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GE(ended, *ctx.Deadline()) << "gave up before the caller's deadline";
  EXPECT_LT(ended - *ctx.Deadline(), 10s) << "went on long after the caller's deadline";
  // Do's and getURL's messages wrap the unreachable error from restoreURL.
  EXPECT_EQ(st.error().Text(),
            "tools discovery_client DiscoveryWrapper Do getURL failed: tools discovery_client "
            "DiscoveryWrapper getURL "
            "restoreURL failed: tools discovery_client DiscoveryWrapper restoreURL BackoffRetry "
            "failed: [bad gateway] - "
            "manager can't be reached: ");
  auto* se = st.error().As<server_errors::ServiceError>();
  ASSERT_NE(se, nullptr);
  // unreachable builds a bad gateway error whose title names the service.
  EXPECT_EQ(se->HttpCode, 502);
  EXPECT_EQ(se->Title, "manager can't be reached");
  // No limit on look-ups, only on time: only the wait that saw the context
  // end stopped the series.
  ASSERT_FALSE(ended_at_wait.empty());
  EXPECT_TRUE(ended_at_wait.back());
  EXPECT_EQ(std::count(ended_at_wait.begin(), ended_at_wait.end(), true), 1);
}

TEST_F(DiscoveryWrapperTest, AWaitingCallerLeavesWithItsOwnContext) {
  discovery->Route("GET", std::string(kManagerPath), {.status = 503});
  auto w = Make("manager");
  auto [long_ctx, cancel_long] = Context::Background().WithCancel();
  CancelOnExit end_long(cancel_long);
  // The long caller starts the series; with 503 on every request and no Timeout, only its
  // cancellation can end the series.
  std::thread resolver([&, c = long_ctx] {
    auto st = w->Do(c, [](const Context&, const std::string&) { return CallbackResult{}; });
    EXPECT_FALSE(st);
  });
  // Makes sure the series is already running, so the short caller waits instead of resolving.
  ASSERT_TRUE(discovery->WaitForRequests(1, 5s));

  auto [short_ctx, cancel_short] = Context::Background().WithTimeout(150ms);
  CancelOnExit end_short(cancel_short);
  // Waits on restored until its own 150 ms deadline, then fails with unreachable.
  auto st = w->Do(short_ctx, [](const Context&, const std::string&) { return CallbackResult{}; });
  // Judged on the context's own clock; the long caller's series never ends
  // by itself.
  const auto ended = Context::Clock::now();
  ASSERT_FALSE(st);
  EXPECT_GE(ended, *short_ctx.Deadline());
  EXPECT_LT(ended - *short_ctx.Deadline(), 10s);
  EXPECT_NE(st.error().As<server_errors::ServiceError>(), nullptr);
  EXPECT_TRUE(st.error().Text().ends_with("manager can't be reached: ")) << st.error().Text();

  // The series started by the long caller stops when its context ends.
  cancel_long();
  // The series ended with the long context, so the thread can finish.
  resolver.join();
}

TEST_F(DiscoveryWrapperTest, AWaiterTakesOverWhenTheResolversContextEnds) {
  discovery->Route("GET", std::string(kManagerPath), {.status = 503});
  auto w = Make("manager");
  auto [first_ctx, cancel_first] = Context::Background().WithCancel();
  CancelOnExit end_first(cancel_first);
  std::thread first([&, c = first_ctx] {
    // Its series ends when its context is cancelled, so Do fails.
    EXPECT_FALSE(w->Do(c, [](const Context&, const std::string&) { return CallbackResult{}; }));
  });
  ASSERT_TRUE(discovery->WaitForRequests(1, 5s));

  std::string got;
  std::thread second([&] {
    auto st = w->Do(Context::Background(), [&](const Context&, const std::string& base) {
      got = base;
      return CallbackResult{};
    });
    EXPECT_TRUE(st);
  });
  // Gives the second caller time to start waiting on the first caller's series.
  std::this_thread::sleep_for(50ms);
  // The series now ends with lastRestoreTimedOut false, because its caller's context is done; the
  // waiter loops and starts its own series.
  cancel_first();
  first.join();
  // The second caller's series may already have met 503 answers; after a back-off wait, a later
  // look-up gets this entry.
  discovery->Route("GET", std::string(kManagerPath), {.status = 200, .body = Entry("http://m2")});
  second.join();
  EXPECT_EQ(got, "http://m2");
}

TEST_F(DiscoveryWrapperTest, AWrapperWithoutANameNeverResolves) {
  auto w = Make("");
  auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
  CancelOnExit done(cancel);
  auto st = w->Do(ctx, [](const Context&, const std::string&) { return CallbackResult{}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Text().ends_with("BackoffRetry failed: [bad gateway] -  can't be reached: "))
      << st.error().Text();
  auto warnings = log.At(Level::kWarning);
  ASSERT_FALSE(warnings.empty());
  // The client rejects the empty name itself, so no request reaches the server, and the series
  // retries until the 100 ms context ends.
  EXPECT_EQ(warnings[0], "tools discovery_client restoreURL Discovery failed: empty service name");
  EXPECT_EQ(discovery->RequestCount(), 0u);
}

TEST_F(DiscoveryWrapperTest, AnEntryWithoutAddressIsLookedUpAgainNextTime) {
  discovery->Enqueue("GET", std::string(kManagerPath), {.status = 200, .body = Entry("")});
  discovery->Route("GET", std::string(kManagerPath), {.status = 200, .body = Entry("http://m3")});
  auto w = Make("manager");
  std::vector<std::string> bases;
  auto st = w->Do(Context::Background(), [&](const Context&, const std::string& base) {
    bases.push_back(base);
    // The empty base asks for a retry. getURL then finds the cache still empty and, not having
    // waited, starts a second series.
    return base.empty() ? CallbackResult{true, Error("no address")} : CallbackResult{};
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(bases, (std::vector<std::string>{"", "http://m3"}));
  // One look-up per series: the empty address and then the real one.
  EXPECT_EQ(Lookups(), 2u);
}

TEST_F(DiscoveryWrapperTest, ATimeoutBoundsTheSeries) {
  discovery->Route("GET", std::string(kManagerPath), {.status = 503});
  auto w =
      NewDiscoveryWrapper(cli, "manager",
                          {DiscoveryWithLogger(log), [](DiscoveryParams& p) { p.Timeout = 150ms; },
                           DiscoveryWithBackoffWait([](const Context& ctx, std::chrono::seconds) {
                             return ctx.SleepFor(20ms);
                           })});
  auto start = std::chrono::steady_clock::now();
  // Background never ends, so only the 150 ms bound can stop the series.
  auto st = w->Do(Context::Background(),
                  [](const Context&, const std::string&) { return CallbackResult{}; });
  ASSERT_FALSE(st);
  // The bound starts inside the call; without it the series would never end.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(DiscoveryWrapperTest, WaitersEndWithASeriesThatRanOutItsBound) {
  // One look-up, then a wait that lasts until the bound: each series asks
  // discovery exactly once.
  discovery->Route("GET", std::string(kManagerPath), {.status = 503});
  auto w =
      NewDiscoveryWrapper(cli, "manager",
                          {DiscoveryWithLogger(log), DiscoveryWithTimeout(3s),
                           DiscoveryWithBackoffWait([](const Context& ctx, std::chrono::seconds) {
                             // The sleep is cut short only when the 3 s bound ends the series'
                             // context.
                             return ctx.SleepFor(1h);
                           })});
  auto call = [&] {
    return w->Do(Context::Background(),
                 [](const Context&, const std::string&) { return CallbackResult{}; });
  };
  std::optional<Status> first;
  std::thread resolver([&] { first = call(); });
  ASSERT_TRUE(discovery->WaitForRequests(1, 5s));
  // Comes while the series runs: fails with it instead of starting its own.
  auto second = call();
  resolver.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Text().ends_with("manager can't be reached: "))
      << second.error().Text();
  // The waiter started no series of its own.
  EXPECT_EQ(Lookups(), 1u);
}

TEST(DetailedText, ListsTheChainInnermostFirst) {
  // Each error wraps the one before; DetailedText gives each its own line, innermost first,
  // without the repeated cause text.
  Error e = Error("refused").Wrap("Get \"x\"").Wrap("tools discovery_client Discovery Get failed");
  EXPECT_EQ(DetailedText(e), "refused\nGet \"x\"\ntools discovery_client Discovery Get failed");
}

}  // namespace
}  // namespace tools::discovery_client
