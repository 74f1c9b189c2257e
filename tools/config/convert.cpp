// Conversions of a value of the file or the environment to the kind of its
// member; an error names the kind, never the value.

#include "tools/config/convert.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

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

ParseResult ParseSigned(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return ParseResult::kInvalid;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size())
    return ParseResult::kRange;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return ParseResult::kInvalid;
  return ParseResult::kOk;
}

ParseResult ParseUnsigned(std::string_view s, std::uint64_t& out) {
  if (!s.empty() && s.front() == '-') {
    std::int64_t neg = 0;
    ParseResult r = ParseSigned(s, neg);
    return r == ParseResult::kInvalid ? r : ParseResult::kRange;
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return ParseResult::kInvalid;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size())
    return ParseResult::kRange;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return ParseResult::kInvalid;
  return ParseResult::kOk;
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

Status ConvertSigned(const boost::json::value& v, std::int64_t min, std::int64_t max,
                     std::int64_t& out, std::string_view kind) {
  std::int64_t x = 0;
  switch (v.kind()) {
    case boost::json::kind::int64:
      x = v.get_int64();
      break;
    case boost::json::kind::uint64:
      if (v.get_uint64() > static_cast<std::uint64_t>(max)) return OutOfRange(kind);
      x = static_cast<std::int64_t>(v.get_uint64());
      break;
    case boost::json::kind::double_: {
      double t = std::trunc(v.get_double());
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return OutOfRange(kind);
      x = static_cast<std::int64_t>(t);
      break;
    }
    case boost::json::kind::string: {
      std::string_view s(v.get_string().data(), v.get_string().size());
      if (s.empty()) break;  // the empty text reads as 0
      switch (ParseSigned(s, x)) {
        case ParseResult::kOk:
          break;
        case ParseResult::kRange:
          return OutOfRange(kind);
        case ParseResult::kInvalid:
          return Fail(fmt::format("text is not an integer ({})", kind));
      }
      break;
    }
    default:
      return CannotConvert(v, kind);
  }
  if (x < min || x > max) return OutOfRange(kind);
  out = x;
  return {};
}

Status ConvertUnsigned(const boost::json::value& v, std::uint64_t max, std::uint64_t& out,
                       std::string_view kind) {
  std::uint64_t x = 0;
  switch (v.kind()) {
    case boost::json::kind::int64:
      if (v.get_int64() < 0) return OutOfRange(kind);
      x = static_cast<std::uint64_t>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      x = v.get_uint64();
      break;
    case boost::json::kind::double_: {
      double t = std::trunc(v.get_double());
      if (!(t >= 0 && t < 18446744073709551616.0)) return OutOfRange(kind);
      x = static_cast<std::uint64_t>(t);
      break;
    }
    case boost::json::kind::string: {
      std::string_view s(v.get_string().data(), v.get_string().size());
      if (s.empty()) break;
      switch (ParseUnsigned(s, x)) {
        case ParseResult::kOk:
          break;
        case ParseResult::kRange:
          return OutOfRange(kind);
        case ParseResult::kInvalid:
          return Fail(fmt::format("text is not an integer ({})", kind));
      }
      break;
    }
    default:
      return CannotConvert(v, kind);
  }
  if (x > max) return OutOfRange(kind);
  out = x;
  return {};
}

}  // namespace config
}  // namespace tools
