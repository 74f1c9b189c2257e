/*
 * Checks the container in several ways. A value is built lazily once and shared by every
 * dependent, and a failed constructor is retried. Missing, duplicate and cyclic types are
 * reported, concurrent first requests build once, and GetFromDI exits on failure.
 */
#include "tools/di/di.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tools {
namespace {

struct Conn {
  int id;
};
struct Client {
  std::shared_ptr<Conn> conn;
};
// Service needs Conn both directly and through Client, so one Conn must serve both paths.
struct Service {
  std::shared_ptr<Client> client;
  std::shared_ptr<Conn> conn;
};

TEST(Container, BuildsLazilyOnceAndSharesTheValue) {
  di::Container c;
  std::atomic<int> conn_builds = 0, client_builds = 0;
  ASSERT_TRUE(c.Provide([&] {
    ++conn_builds;
    return std::make_shared<Conn>(Conn{7});
  }));
  ASSERT_TRUE(c.Provide([&](std::shared_ptr<Conn> conn) {
    ++client_builds;
    return std::make_shared<Client>(Client{conn});
  }));
  ASSERT_TRUE(c.Provide([](std::shared_ptr<Client> cl, std::shared_ptr<Conn> conn) {
    return std::make_shared<Service>(Service{cl, conn});
  }));
  EXPECT_EQ(conn_builds, 0);  // registration builds nothing

  auto svc = GetFromDI<std::shared_ptr<Service>>(c);
  auto again = GetFromDI<std::shared_ptr<Service>>(c);
  EXPECT_EQ(svc.get(), again.get());
  EXPECT_EQ(svc->client->conn.get(), svc->conn.get());
  EXPECT_EQ(conn_builds, 1);
  EXPECT_EQ(client_builds, 1);
}

TEST(Container, FailuresAreReportedAndRetried) {
  di::Container c;
  int attempts = 0;
  // The first call fails and the second succeeds, showing that a failure is not kept as the type's
  // value.
  ASSERT_TRUE(c.Provide([&]() -> Result<std::shared_ptr<Conn>> {
    if (++attempts == 1)
      return Fail(Error("dial tcp: refused").Wrap("di - provideRabbit Dial failed"));
    return std::make_shared<Conn>(Conn{2});
  }));
  ASSERT_TRUE(
      c.Provide([](std::shared_ptr<Conn> conn) { return std::make_shared<Client>(Client{conn}); }));

  auto first = c.Get<std::shared_ptr<Client>>();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Text().find("di - provideRabbit Dial failed: dial tcp: refused"),
            std::string::npos)
      << first.error().Text();
  // The Conn failure is wrapped again when the Client build fails, so the outer text names Client.
  EXPECT_NE(first.error().Text().find("Client"), std::string::npos);

  auto second = c.Get<std::shared_ptr<Client>>();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->conn->id, 2);
}

TEST(Container, MissingDuplicateAndCycle) {
  di::Container c;
  auto missing = c.Get<std::shared_ptr<Conn>>();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("missing type"), std::string::npos);

  ASSERT_TRUE(c.Provide([] { return 1; }));
  // The duplicate is refused and the first constructor stays, so int is 1.
  EXPECT_FALSE(c.Provide([] { return 2; }));
  EXPECT_EQ(*c.Get<int>(), 1);

  // string needs long and long needs string; the walk from string finds the loop before either
  // constructor runs.
  ASSERT_TRUE(c.Provide([](long) { return std::string("x"); }));
  ASSERT_TRUE(c.Provide([](std::string) { return 5L; }));
  auto cyc = c.Get<std::string>();
  ASSERT_FALSE(cyc);
  EXPECT_NE(cyc.error().Text().find("cycle detected"), std::string::npos) << cyc.error().Text();
}

TEST(Container, ConcurrentRequestsBuildOnce) {
  di::Container c;
  std::atomic<int> builds = 0;
  ASSERT_TRUE(c.Provide([&] {
    ++builds;
    // The sleep keeps the build running while the other seven threads arrive and wait on the
    // container instead of building.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_shared<Conn>(Conn{1});
  }));
  std::vector<std::thread> threads;
  std::vector<Conn*> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = GetFromDI<std::shared_ptr<Conn>>(c).get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds, 1);
  for (auto* p : got) EXPECT_EQ(p, got[0]);
}

TEST(GetFromDI, StopsTheProgramWithTheContainersError) {
  // Fatal ends the process with code 1; the text is the constructor's error wrapped as "could not
  // build int".
  EXPECT_EXIT(
      {
        di::Container c;
        (void)c.Provide([]() -> Result<int> { return Fail("broken constructor"); });
        GetFromDI<int>(c);
      },
      ::testing::ExitedWithCode(1), "could not build int: broken constructor");
}

}  // namespace
}  // namespace tools
