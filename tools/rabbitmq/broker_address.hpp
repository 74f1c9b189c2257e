#pragma once
// How every program finds and dials its broker: the address from the
// configured parts, and the dial function that the reconnecting connection
// calls again for every reconnect.

#include <string>
#include <string_view>

#include "tools/rabbitmq/reconnecting_connection.hpp"

namespace tools::rabbitmq {

// "amqp://user:password@host:port/vhost", the host in brackets when it holds
// a ":". User, password and virtual host are percent-encoded (all but the
// unreserved characters), so characters such as "@", "/" or "%" in them
// cannot change the address.
std::string BrokerAddress(std::string_view user, std::string_view password, std::string_view host,
                          std::string_view port, std::string_view vhost);

// Dials address with a heartbeat of 10 seconds and the locale "en_US"; a
// failure is wrapped as "di provideRabbit Dial failed" (the text keeps the
// name of the constructor that first wrote it).
ConnectionFactory BrokerDialer(std::string address);

}  // namespace tools::rabbitmq
