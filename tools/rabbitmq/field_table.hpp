#pragma once
// AMQP field tables (message headers, declaration and consumer arguments) as
// this package's callers see them.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace tools::rabbitmq {

// A byte string header value (as opposed to a text).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// One value of an AMQP field table. Nested tables and arrays received from the
// broker are kept as empty values.
using FieldValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes>;
// An AMQP field table: text keys to values.
using Table = std::map<std::string, FieldValue, std::less<>>;

}  // namespace tools::rabbitmq
