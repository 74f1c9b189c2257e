/*
 * Checks that Initialize, given a program whose default config file is absent, leaves the built-in
 * defaults and the program-derived values in the record. It also checks that the discovery
 * identifier round-trips through the atomic accessors.
 */
#include "platform/backend/extractor/frame/config.hpp"

#include <gtest/gtest.h>

namespace extractor::frame {
namespace {

Program TestProgram() {
  // A prefix of its own keeps the real extractors' environment variables out of the record.
  return Program{.name = "test-extractor",
                 .display_name = "Test-extractor",
                 .env_prefix = "zt_frame_test",
                 .default_config_path = "/nonexistent/zt/config.json",
                 .log_file = "/tmp/ZT_FRAME_TEST.log",
                 .system_log_file = "/tmp/ZT_SYSTEM_FRAME_TEST.log",
                 .port = 6999,
                 .back_url = "http://127.0.0.1:6999"};
}

TEST(Initialize, DefaultsOfTheProgram) {
  SetProgram(TestProgram());
  Initialize("");
  const Config& c = Cfg();
  EXPECT_EQ(c.DiscoveryID, 0u);
  EXPECT_EQ(c.Log.Lvl, 5u);
  EXPECT_EQ(c.Log.LogFile, "/tmp/ZT_FRAME_TEST.log");
  EXPECT_EQ(c.Log.SystemLogFile, "/tmp/ZT_SYSTEM_FRAME_TEST.log");
  EXPECT_FALSE(c.Log.WithResponse);
  EXPECT_EQ(c.Http.Host, "127.0.0.1");
  EXPECT_EQ(c.Http.Port, 6999u);
  // Fields that SetDefaults does not touch keep their zero or empty values.
  EXPECT_EQ(c.Http.MaxHeaderSize, 0);
  EXPECT_EQ(c.RabbitMQ.User, "tmzqa");
  EXPECT_EQ(c.RabbitMQ.Password, "tmzqa");
  EXPECT_EQ(c.RabbitMQ.Host, "127.0.0.1");
  EXPECT_EQ(c.RabbitMQ.Port, "5672");
  EXPECT_EQ(c.RabbitMQ.VHost, "");
  EXPECT_EQ(c.Module.BackUrl, "http://127.0.0.1:6999");
  EXPECT_EQ(c.Discovery.Url, "http://127.0.0.1:6011");
  StoreDiscoveryID(42);
  EXPECT_EQ(LoadDiscoveryID(), 42u);
  // Cfg() is process-wide, so the identifier is reset for other tests in the same binary.
  StoreDiscoveryID(0);
}

}  // namespace
}  // namespace extractor::frame
