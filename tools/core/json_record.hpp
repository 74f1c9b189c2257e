#pragma once
// JSON records: a record describes its JSON members with a
// JsonFields(std::type_identity<T>) function found by argument-dependent
// lookup, returning a tuple of Field:
//
//   inline auto JsonFields(std::type_identity<FieldValue>) {
//     return std::tuple{json::Field("name", &FieldValue::Name), ...};
//   }
//
// Encode (json_writer.hpp) writes the members in that order; Bind
// (json_binding.hpp) reads them.

#include <boost/json.hpp>
#include <string_view>
#include <type_traits>

#include "tools/core/type_traits.hpp"

namespace tools::json {

enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1 };

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  unsigned flags = kNone;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, unsigned flags = kNone) {
  return {key, member, flags};
}

template <class T>
concept Record = requires {
  JsonFields(std::type_identity<T>{});
};

// Any JSON value, kept as parsed (an "any value" member).
using Any = boost::json::value;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Any>) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

namespace detail {
using tools::IsOptional;
using tools::IsStringMap;
using tools::IsVector;
}  // namespace detail

}  // namespace tools::json
