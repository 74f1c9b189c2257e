#include "tools/core/json_numbers.hpp"

#include <charconv>
#include <limits>

namespace tools::json {

bool ReadDouble(std::string_view text, double& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto r = std::from_chars(first, last, out);
  if (r.ec != std::errc::result_out_of_range) return true;
  const bool negative = first != last && *first == '-';
  // Out of range either way: the order of magnitude of the first significant
  // digit tells overflow (far above one) from underflow (far below).
  const std::int64_t order = detail::DecimalOrder(text);
  if (order > 0) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return false;
  }
  out = negative ? -0.0 : 0.0;
  return true;
}

namespace detail {

std::int64_t DecimalOrder(std::string_view text) {
  // The digits' part is bounded by the length of the text, the exponent
  // saturates at kCap, far beyond it: neither the exponent nor the sum of the
  // two can overflow, and a saturated exponent still outweighs every digit.
  constexpr std::int64_t kCap = std::numeric_limits<std::int64_t>::max() / 4;
  const char* p = text.data();
  const char* const last = p + text.size();
  if (p != last && *p == '-') ++p;
  std::int64_t order = 0;
  bool seen = false, point = false;
  for (; p != last && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      point = true;
    } else if (!seen && *p != '0') {
      seen = true;
      if (point) --order;
    } else if (seen && !point) {
      ++order;
    } else if (!seen && point) {
      --order;
    }
  }
  if (p == last) return order;
  ++p;
  bool minus = false;
  if (p != last && (*p == '+' || *p == '-')) minus = *p++ == '-';
  std::int64_t e = 0;
  for (; p != last; ++p) {
    const int d = *p - '0';
    e = e > (kCap - d) / 10 ? kCap : e * 10 + d;
  }
  return order + (minus ? -e : e);
}

}  // namespace detail

Number ReadNumber(std::string_view text) {
  Number n;
  bool is_unsigned = false;
  if (detail::ReadInteger(text, n.i, n.u, is_unsigned)) {
    n.kind = is_unsigned ? Number::kUint64 : Number::kInt64;
    if (!is_unsigned && n.i == 0 && text.front() == '-') {
      // -0 is no integer's text: it is the negative zero.
      n.kind = Number::kDouble;
      n.d = -0.0;
    }
  } else {
    n.kind = ReadDouble(text, n.d) ? Number::kDouble : Number::kOutOfRange;
  }
  return n;
}

namespace detail {

bool ReadInteger(std::string_view text, std::int64_t& i, std::uint64_t& u, bool& is_unsigned) {
  // One pass that gathers the digits as it meets them and gives up at the
  // first byte that is not one (a point or an exponent: a double's text), so
  // a number with a fraction costs a few bytes here, not a scan of its text.
  const char* p = text.data();
  const char* const last = p + text.size();
  const bool negative = p != last && *p == '-';
  if (negative) ++p;
  if (p == last) return false;
  std::uint64_t v = 0;
  if (last - p <= 19) {
    // At most 19 digits: below 10^19, which 64 bits hold.
    for (; p != last; ++p) {
      const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (d > 9) return false;
      v = v * 10 + d;
    }
  } else {
    for (; p != last; ++p) {
      const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (d > 9) return false;
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)) {
        return false;  // beyond 64 bits: a double's
      }
    }
  }
  constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (v > kInt64Max + 1) return false;   // below the 64-bit signed range
    i = static_cast<std::int64_t>(0 - v);  // -0 is 0; 2^63 wraps to the least int64
    is_unsigned = false;
    return true;
  }
  if (v <= kInt64Max) {
    i = static_cast<std::int64_t>(v);
    is_unsigned = false;
    return true;
  }
  // Beyond the 64-bit signed range: only a positive one still fits.
  u = v;
  is_unsigned = true;
  return true;
}

}  // namespace detail

}  // namespace tools::json
