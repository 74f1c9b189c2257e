#pragma once
// HeadersCarrier: the header table of an AMQP message seen as a trace-context
// carrier, so the tracing propagator can read and write it.

#include <string>
#include <variant>
#include <vector>

#include "tools/rabbitmq/amqp.hpp"

namespace tools::rabbitmq::middlewares {

class HeadersCarrier {
 public:
  explicit HeadersCarrier(Table& headers) : headers_(&headers) {}

  // The text under key; empty when the key is missing or holds no text.
  std::string Get(const std::string& key) const {
    auto it = headers_->find(key);
    if (it == headers_->end()) return {};
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return {};
  }
  void Set(const std::string& key, const std::string& value) { (*headers_)[key] = value; }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    keys.reserve(headers_->size());
    for (const auto& [k, v] : *headers_) keys.push_back(k);
    return keys;
  }

 private:
  Table* headers_;
};

}  // namespace tools::rabbitmq::middlewares
