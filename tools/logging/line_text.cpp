/*
 * Turns strings into the key=value text of log lines. NeedsQuoting decides whether a value may
 * stand bare. AppendEscaped walks the value one UTF-8 sequence at a time, keeping printable
 * characters and escaping quotes, backslashes, control and non-printable code points and bytes
 * that are not valid UTF-8. AppendQuoted and AppendKeyValue wrap that output, and FormatLocalTime
 * renders whole seconds in the local zone.
 */
#include "tools/logging/line_text.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tools::logging {
namespace {

// Every byte of a multibyte UTF-8 sequence is 0x80 or above, so any non-ASCII value is quoted.
bool IsBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

struct Range {
  char32_t lo, hi;
};

// Code points that are not printable: controls, separators other than the
// ASCII blank, format characters, private use, non-characters and the planes
// that hold no characters. Letters, marks, numbers, punctuation and symbols
// of every script stay readable in log lines.
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
    {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xDFFF},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF},
    {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool IsPrintable(char32_t r) {
  // Masking keeps the low 16 bits less the last: 0x1FFFF & 0xFFFE is 0xFFFE, so this catches the
  // two non-characters that end each plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  // The table is sorted by lo and its ranges do not overlap, so the scan stops at the first range
  // above r: 0x00E9 passes 0x00AD, meets 0x0600 and is printable.
  for (const Range& g : kNonPrintable) {
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  if (b0 < 0x80) {
    r = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the value counts as invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80, and is refused.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool NeedsQuoting(std::string_view value) {
  for (char c : value) {
    if (!IsBare(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

void AppendEscaped(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    char32_t r;
    std::size_t n = DecodeRune(value, i, r);
    // Only the one bad byte is escaped and decoding resumes at the next, so a stray byte does not
    // swallow the valid characters after it.
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(value.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
          } else {
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    i += n;
  }
}

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  AppendEscaped(out, value);
  out.push_back('"');
}

void AppendKeyValue(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('=');
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  // Flooring first keeps an instant before 1970 with a fraction on the earlier second rather than
  // rounding toward zero.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace tools::logging
