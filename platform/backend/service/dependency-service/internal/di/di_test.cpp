/*
 * Checks that the container builds the HTTP server and the discovery client with no broker
 * reachable, while asking for the broker hook fails with provideRabbit's dial error.
 */
#include "platform/backend/service/dependency-service/internal/di/di.hpp"

#include <gtest/gtest.h>

#include "platform/backend/service/dependency-service/api/http/router.hpp"
#include "platform/backend/service/dependency-service/config/config.hpp"
#include "platform/backend/service/dependency-service/internal/logs/hooks/hooks.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"

namespace depsvc::di {
namespace {

TEST(MakeInjector, BuildsTheHttpSideAndReportsAMissingBroker) {
  auto& cfg = config::Cfg();
  config::SetDefaults(cfg);
  cfg.RabbitMQ.Port = "1";  // nothing listens there
  auto c = MakeInjector();
  EXPECT_TRUE(c->Get<std::shared_ptr<http::Server>>());
  EXPECT_TRUE(c->Get<std::shared_ptr<tools::discovery_client::Interface>>());
  // Building the hook needs the broker connection, so its error must carry the dial prefix from
  // provideRabbit.
  auto hook = c->Get<std::shared_ptr<logs::hooks::RabbitmqHook>>();
  ASSERT_FALSE(hook);
  EXPECT_NE(hook.error().Text().find("di provideRabbit Dial failed: "), std::string::npos)
      << hook.error().Text();
  // The config behind Cfg() is shared by every test, so the defaults are put back.
  config::SetDefaults(cfg);
}

}  // namespace
}  // namespace depsvc::di
