#pragma once
// The bytes of a JSON text as the readers and the writer of tools/core meet
// them: UTF-8 sequences, blanks, hexadecimal escapes, the run of plain string
// bytes, and the errors of an invalid text. Internal to the JSON files of
// tools/core; callers include json.hpp.

#include <array>
#include <bit>
#include <cstddef>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tools/core/ascii.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json_numbers.hpp"

namespace tools::json::text {

inline constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
inline std::size_t Utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The four hexadecimal digits at p as a number; -1 when they are not.
inline int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Writes cp as UTF-8 at w (a UTF-16 half as the three bytes it would take);
// returns the end (at most 4 bytes, never more than the escape it came from).
inline char* PutUtf8(char* w, char32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// Bytes a string's text cannot take as they are: control characters, the
// quote, the backslash and the bytes of multi-byte sequences (checked).
inline constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// The first byte from p on that is in kStringStop, or end. Sixteen bytes at a
// time where the processor has SSE2 (every x86-64 has), so that a short key
// costs one load and a few comparisons instead of a loop per byte.
inline const char* PlainEnd(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The comparison is signed: bytes from 0x80 on are below the space too.
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops)); mask != 0)
      return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Why a text is refused (Scanner::Why), and the errors that carry it.
inline constexpr std::string_view kIncomplete = "incomplete JSON";
inline constexpr std::string_view kSyntax = "syntax error";

inline Error Invalid(std::string_view why) {
  return Error("json: invalid JSON: " + std::string(why));
}

inline Error OutOfRange(std::string_view number) {
  return Error::WithPayload("json: invalid JSON: number out of range",
                            NumberOutOfRange{std::string(number)});
}

}  // namespace tools::json::text
