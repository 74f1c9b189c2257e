#include "tools/rabbitmq/broker_address.hpp"

#include <gtest/gtest.h>

namespace tools::rabbitmq {
namespace {

TEST(BrokerAddress, FromTheConfiguredParts) {
  struct Case {
    std::string user, password, host, port, vhost;
    std::string want;
  } cases[] = {
      {"tmzqa", "pw", "127.0.0.1", "5672", "", "amqp://tmzqa:pw@127.0.0.1:5672/"},
      {"u", "p", "::1", "5672", "", "amqp://u:p@[::1]:5672/"},
      {"u", "p", "rabbit", "5673", "analytics", "amqp://u:p@rabbit:5673/analytics"},
      {"us er", "p@ss:w/rd", "::1", "5672", "/", "amqp://us%20er:p%40ss%3Aw%2Frd@[::1]:5672/%2F"},
      // Characters that would change the address are encoded, not pasted.
      {"a@b", "p@ss/w?#%", "h", "5672", "v/h", "amqp://a%40b:p%40ss%2Fw%3F%23%25@h:5672/v%2Fh"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BrokerAddress(c.user, c.password, c.host, c.port, c.vhost), c.want) << c.want;
}

}  // namespace
}  // namespace tools::rabbitmq
