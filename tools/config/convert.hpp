#pragma once
// Conversions of a value of the file or the environment (a JSON value, or the
// text of a variable) to the kind of the member it fills: texts, booleans and
// integers of every width. An error names the kind, never the value.

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "tools/core/error.hpp"

namespace tools::config {

template <class T>
concept Leaf = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
    (std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
     !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>);

// Conversions of one layer value to a member's kind; the error names the kind
// only, never the value.
Status ConvertTo(const boost::json::value& v, std::string& out);
Status ConvertTo(const boost::json::value& v, bool& out);
Status ConvertSigned(const boost::json::value& v, std::int64_t min, std::int64_t max,
                     std::int64_t& out, std::string_view kind);
Status ConvertUnsigned(const boost::json::value& v, std::uint64_t max, std::uint64_t& out,
                       std::string_view kind);

template <class M>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<M, bool>)
    return "bool";
  else if constexpr (std::is_same_v<M, std::string>)
    return "string";
  else if constexpr (std::is_signed_v<M>) {
    if constexpr (sizeof(M) == 1)
      return "int8";
    else if constexpr (sizeof(M) == 2)
      return "int16";
    else if constexpr (sizeof(M) == 4)
      return "int32";
    else
      return "int64";
  } else {
    if constexpr (sizeof(M) == 1)
      return "uint8";
    else if constexpr (sizeof(M) == 2)
      return "uint16";
    else if constexpr (sizeof(M) == 4)
      return "uint32";
    else
      return "uint64";
  }
}

template <Leaf M>
Status ConvertLeaf(const boost::json::value& v, M& out) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool>) {
    return ConvertTo(v, out);
  } else if constexpr (std::is_signed_v<M>) {
    std::int64_t x = 0;
    auto st = ConvertSigned(v, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), x,
                            KindName<M>());
    if (st) out = static_cast<M>(x);
    return st;
  } else {
    std::uint64_t x = 0;
    auto st = ConvertUnsigned(v, std::numeric_limits<M>::max(), x, KindName<M>());
    if (st) out = static_cast<M>(x);
    return st;
  }
}

}  // namespace tools::config
