#pragma once
// The configuration sections every program reads the same way: its HTTP
// listener, its broker and the discovery service.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "tools/config/config.hpp"

namespace tools::program {

struct HttpConfig {
  std::string Host;
  std::uint32_t Port = 0;
  std::int64_t MaxMultipartBodySize = 0;
  std::int64_t MaxHeaderSize = 0;  // MiB; 0 leaves the server's own default
  std::int64_t ReadTimeout = 0;    // seconds; 0 means no limit
  std::int64_t WriteTimeout = 0;   // seconds; 0 means no limit
};

struct RabbitMQConfig {
  std::string User;
  std::string Password;
  std::string Host;
  std::string Port;
  std::string VHost;
};

struct DiscoveryConfig {
  std::string Url;
};

inline auto ConfigFields(std::type_identity<HttpConfig>) {
  using tools::config::Field;
  return std::tuple{Field("host", &HttpConfig::Host),
                    Field("port", &HttpConfig::Port),
                    Field("max_multipart_body_size", &HttpConfig::MaxMultipartBodySize),
                    Field("max_header_size", &HttpConfig::MaxHeaderSize),
                    Field("read_timeout", &HttpConfig::ReadTimeout),
                    Field("write_timeout", &HttpConfig::WriteTimeout)};
}
inline auto ConfigFields(std::type_identity<RabbitMQConfig>) {
  using tools::config::Field;
  return std::tuple{Field("user", &RabbitMQConfig::User),
                    Field("password", &RabbitMQConfig::Password),
                    Field("host", &RabbitMQConfig::Host), Field("port", &RabbitMQConfig::Port),
                    Field("vhost", &RabbitMQConfig::VHost)};
}
inline auto ConfigFields(std::type_identity<DiscoveryConfig>) {
  using tools::config::Field;
  return std::tuple{Field("url", &DiscoveryConfig::Url)};
}

// Broker credentials of an installation that configures none; override them
// with rabbit_mq.user / rabbit_mq.password in the file or the environment.
inline constexpr std::string_view kDefaultRabbitMQPassword = "tmzqa";
inline constexpr std::string_view kDefaultRabbitMQUser = kDefaultRabbitMQPassword;

}  // namespace tools::program
