// Value decoding. Values arrive in the server's text form; each column's kind
// is fixed once from its type identifier (type_names.cpp), then every value of the
// column goes straight into the JSON text, without an intermediate tree, a
// format string or an allocation of its own. The common forms (plain integers,
// short decimals, timestamps without a zone, texts without anything to escape)
// are copied or rearranged as they are; the rest goes the general way.

#include <array>
#include <charconv>

#include "platform/backend/extractor/questdb-extractor/internal/services/plugin-service/plugin_service.hpp"
#include "platform/backend/extractor/questdb-extractor/internal/services/plugin-service/time_text.hpp"
#include "tools/core/ascii.hpp"

namespace questdb_extractor::plugin_service {

namespace {

using tools::HexDigit;
using tools::IsDigit;

// A plain JSON number: -?digits(.digits)?(e[+-]?digits)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9'))
    return false;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// An integer in the form the writer gives it: an optional minus, then 1 to 18
// digits without a leading zero (or "0" alone). Such a text fits 64 bits and
// reads back as itself, so it is written as it is.
bool IsPlainInteger(std::string_view s) {
  std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  const std::size_t n = s.size() - i;
  if (n == 0 || n > 18) return false;
  if (s[i] == '0') return n == 1 && i == 0;
  for (; i < s.size(); ++i)
    if (!IsDigit(s[i])) return false;
  return true;
}

// A floating-point text that is already what the writer would give for its
// double: an optional minus, "0" or digits without a leading zero, an optional
// fraction without trailing zeros, no exponent, at most 15 significant digits
// and no fewer than 1e-6 in size (or zero). A decimal of at most 15
// significant digits is the only one of its length that reads as its double,
// so it is that double's shortest text; and in that range the writer uses
// plain notation. Everything else goes through the double.
bool IsPlainDouble(std::string_view s) {
  std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  const std::size_t int_len = i - int_start;
  if (int_len == 0 || (int_len > 1 && s[int_start] == '0')) return false;
  const bool int_zero = int_len == 1 && s[int_start] == '0';
  std::size_t significant = int_zero ? 0 : int_len;
  if (i < s.size()) {
    if (s[i] != '.') return false;
    const std::size_t frac_start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    const std::size_t frac_len = i - frac_start;
    if (i != s.size() || frac_len == 0 || s[i - 1] == '0') return false;
    if (int_zero) {
      std::size_t zeros = 0;
      while (s[frac_start + zeros] == '0') ++zeros;
      if (zeros > 5) return false;
      significant = frac_len - zeros;
    } else {
      significant += frac_len;
    }
  }
  return significant <= 15;
}

// Printable ASCII that a JSON text carries as it is: everything from the blank
// to the tilde and DEL, except the quote, the backslash and <, > and &, which
// the writer escapes.
constexpr std::array<bool, 256> kPlainText = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void AppendText(std::string& out, std::string_view s) {
  for (char c : s) {
    if (!kPlainText[static_cast<unsigned char>(c)]) {
      tools::json::AppendString(out, s);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

// bytea in hex form ("\x0102") as quoted standard base64, the usual JSON form
// of bytes; false (nothing appended) for any other form.
bool AppendBase64(std::string& out, std::string_view s) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) return false;
  for (std::size_t i = 2; i < s.size(); ++i)
    if (HexDigit(s[i]) < 0) return false;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(HexDigit(s[2 + 2 * k]) << 4 | HexDigit(s[3 + 2 * k]));
  };
  const std::size_t n = (s.size() - 2) / 2;
  out += '"';
  std::size_t k = 0;
  for (; k + 3 <= n; k += 3) {
    std::uint32_t v = byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2);
    for (int j = 3; j >= 0; --j) out += kAlphabet[(v >> (6 * j)) & 63];
  }
  if (std::size_t left = n - k; left > 0) {
    std::uint32_t v = byte(k) << 16;
    if (left == 2) v |= byte(k + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
  return true;
}

bool AppendDecoded(std::string& out, ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::kInteger: {
      if (IsPlainInteger(text)) {
        out += text;
        return true;
      }
      std::int64_t v;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) {
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return true;
      }
      break;
    }
    case ValueKind::kFloat: {
      if (IsPlainDouble(text)) {
        out += text;
        return true;
      }
      // "NaN" and "Infinity" are read too; JSON cannot carry them, so writing
      // fails.
      double v;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size())
        return tools::json::AppendDouble(out, v);
      break;
    }
    case ValueKind::kBool:
      if (text == "t" || text == "true") {
        out += "true";
        return true;
      }
      if (text == "f" || text == "false") {
        out += "false";
        return true;
      }
      break;
    case ValueKind::kTimestamp:
    case ValueKind::kTimestamptz:
    case ValueKind::kDate: {
      if (AppendPlainTime(out, text)) return true;
      std::int64_t sec;
      std::int32_t nsec;
      if (ParseTime(text, &sec, &nsec) && AppendTime(out, sec, nsec)) return true;
      break;
    }
    case ValueKind::kNumeric:
      if (IsJsonNumber(text)) {
        out += text;
        return true;
      }
      // NaN and the infinities have no JSON form, as for float columns.
      if (text == "NaN" || text == "Infinity" || text == "-Infinity") return false;
      break;
    case ValueKind::kJson:
      // The same JSON value, whatever its depth; an escaped UTF-16 half that
      // the json type keeps stays that escape. A value that cannot be written
      // as JSON (a number beyond a double's range) is refused, never handed
      // on as a string of another kind.
      return tools::json::Rewrite(text, out, {.max_depth = 0, .lone_surrogates = true}).has_value();
    case ValueKind::kBytea:
      if (AppendBase64(out, text)) return true;
      break;
    case ValueKind::kText:
      break;
  }
  AppendText(out, text);
  return true;
}

}  // namespace

bool AppendValue(std::string& out, ValueKind kind, std::string_view text) {
  return AppendDecoded(out, kind, text);
}

}  // namespace questdb_extractor::plugin_service
