// Conversions of a value of the file or the environment to the kind of its
// member; an error names the kind, never the value.

#include "tools/config/convert.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace tools {
namespace config {

namespace {

std::string ValueKind(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "map";
    case boost::json::kind::array:
      return "list";
    case boost::json::kind::string:
      return "text";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
  }
}

std::unexpected<Error> CannotConvert(const boost::json::value& v, std::string_view kind) {
  return Fail(fmt::format("cannot convert a {} to {}", ValueKind(v), kind));
}

std::unexpected<Error> OutOfRange(std::string_view kind) {
  return Fail(fmt::format("value out of range for {}", kind));
}

// Shortest decimal text of a number without exponent, as a text member shows
// a number from the file (5672 -> "5672", 0.5 -> "0.5").
std::string ShortestFixed(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// An integer in decimal with an optional sign. Overflow is reported apart
// from a malformed text so that the message says which.
enum class ParseResult { kOk, kInvalid, kRange };

template <class T>
ParseResult ParseDecimal(std::string_view s, T& out) {
  if constexpr (std::is_unsigned_v<T>) {
    if (!s.empty() && s.front() == '-') {
      std::int64_t neg = 0;
      ParseResult r = ParseDecimal(s, neg);
      return r == ParseResult::kInvalid ? r : ParseResult::kRange;
    }
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return ParseResult::kInvalid;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size())
    return ParseResult::kRange;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return ParseResult::kInvalid;
  return ParseResult::kOk;
}

// The integer of a text value; the empty text reads as 0 (out is left as it is).
template <class T>
Status ConvertText(const boost::json::string& text, T& out, std::string_view kind) {
  std::string_view s(text.data(), text.size());
  if (s.empty()) return {};
  switch (ParseDecimal(s, out)) {
    case ParseResult::kOk:
      return {};
    case ParseResult::kRange:
      return OutOfRange(kind);
    case ParseResult::kInvalid:
      break;
  }
  return Fail(fmt::format("text is not an integer ({})", kind));
}

}  // namespace

// ---- conversions ------------------------------------------------------------------

Status ConvertTo(const boost::json::value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::string:
      out.assign(v.get_string().data(), v.get_string().size());
      return {};
    case boost::json::kind::int64:
      out = std::to_string(v.get_int64());
      return {};
    case boost::json::kind::uint64:
      out = std::to_string(v.get_uint64());
      return {};
    case boost::json::kind::double_:
      out = ShortestFixed(v.get_double());
      return {};
    case boost::json::kind::bool_:
      out = v.get_bool() ? "1" : "0";
      return {};
    default:
      return CannotConvert(v, "string");
  }
}

Status ConvertTo(const boost::json::value& v, bool& out) {
  if (v.is_bool()) {
    out = v.get_bool();
    return {};
  }
  if (v.is_string()) {
    std::string_view s(v.get_string().data(), v.get_string().size());
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      out = true;
      return {};
    }
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
        s == "False") {
      out = false;
      return {};
    }
    return Fail("text is not a boolean");
  }
  return CannotConvert(v, "bool");
}

namespace {

// Whole numbers within [min, max] of T: integers of the file in T's range, the
// whole part of a fraction, the decimal text of an integer.
template <class T>
Status ConvertInteger(const boost::json::value& v, T min, T max, T& out, std::string_view kind) {
  T x = 0;
  switch (v.kind()) {
    case boost::json::kind::int64:
      if (!std::in_range<T>(v.get_int64())) return OutOfRange(kind);
      x = static_cast<T>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      if (!std::in_range<T>(v.get_uint64())) return OutOfRange(kind);
      x = static_cast<T>(v.get_uint64());
      break;
    case boost::json::kind::double_: {
      // T's own bounds, both exact as doubles: its least value and 2^digits.
      const double t = std::trunc(v.get_double());
      const double lo = static_cast<double>(std::numeric_limits<T>::min());
      const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
      if (!(t >= lo && t < hi)) return OutOfRange(kind);
      x = static_cast<T>(t);
      break;
    }
    case boost::json::kind::string:
      if (auto st = ConvertText(v.get_string(), x, kind); !st) return st;
      break;
    default:
      return CannotConvert(v, kind);
  }
  if (x < min || x > max) return OutOfRange(kind);
  out = x;
  return {};
}

}  // namespace

Status ConvertSigned(const boost::json::value& v, std::int64_t min, std::int64_t max,
                     std::int64_t& out, std::string_view kind) {
  return ConvertInteger(v, min, max, out, kind);
}

Status ConvertUnsigned(const boost::json::value& v, std::uint64_t max, std::uint64_t& out,
                       std::string_view kind) {
  return ConvertInteger<std::uint64_t>(v, 0, max, out, kind);
}

}  // namespace config
}  // namespace tools
