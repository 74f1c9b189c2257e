#include "tools/rabbitmq/broker_address.hpp"

#include <cctype>

namespace tools::rabbitmq {

namespace {

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string BrokerAddress(std::string_view user, std::string_view password, std::string_view host,
                          std::string_view port, std::string_view vhost) {
  std::string out = "amqp://" + Escape(user) + ":" + Escape(password) + "@";
  if (host.find(':') != std::string_view::npos) {
    out += "[";
    out += host;
    out += "]";
  } else {
    out += host;
  }
  out += ":";
  out += port;
  out += "/" + Escape(vhost);
  return out;
}

ConnectionFactory BrokerDialer(std::string address) {
  return [address =
              std::move(address)](const Context& ctx) -> Result<std::shared_ptr<BrokerConnection>> {
    DialConfig config;
    config.Heartbeat = std::chrono::seconds(10);
    config.Locale = "en_US";
    auto conn = DialWithConfig(address, config, ctx);
    if (!conn) return Fail(conn.error(), "di provideRabbit Dial failed");
    return conn;
  };
}

}  // namespace tools::rabbitmq
