#include "tools/core/json_scanner.hpp"

// How the scanner keeps its place. Each call of Next reads one token and
// leaves everything in a state from which the next call goes on:
//
// - begin_ <= p_ <= end_ always; no byte at or after end_ is read: every read
//   of *p_ is guarded by p_ != end_, and every read of several bytes (an
//   escape, a literal, sixteen bytes of plain text) by the room left.
// - stack_ holds '{' or '[' per open container, the innermost last; it grows
//   only in Open, which refuses a level beyond the limit (max_depth, counting
//   outer_depth levels open around the text; 0 is no limit), and shrinks only
//   in Close, which is reached only for the bracket that matches its top.
// - state_ is what the grammar allows next, after blanks:
//     kValue         a value: the text's start, or after a key and its colon;
//     kFirstKey      a key or '}': just after '{';
//     kFirstElement  a value or ']': just after '[';
//     kAfter         after a whole value: ',' or the bracket closing
//                    stack_.back(); with stack_ empty, only the end of text;
//     kDone          the one value and trailing blanks were read: kEnd again;
//     kError         the text is not one JSON value: kError again, why_ set.
//   A key is read with its colon (Key), so a key is always followed by
//   kValue; a container's first member is read from its own state so that
//   "[,1]" and "{,}" are refused while "[]" and "{}" are not.
// - A token handed out is whole and checked: a string up to its closing quote
//   (escapes, surrogate pairs, UTF-8 sequences, no control byte), a number
//   against the grammar, a literal in full. text_ points into the text, so it
//   lives as long as the text does; escaped_ says whether it needs Unescape.

#include <algorithm>
#include <cstring>

#include "tools/core/json_text.hpp"

namespace tools::json {

using namespace text;

// Called before every token: kept inline whatever the size of the caller.
[[gnu::always_inline]] inline void Scanner::Blanks() {
  while (p_ != end_ && IsBlank(*p_)) ++p_;
}

Token Scanner::Fail(std::string_view why) {
  state_ = State::kError;
  why_ = why;
  return Token::kError;
}

Token Scanner::Next() {
  Blanks();
  switch (state_) {
    case State::kValue:
      return Value();
    case State::kFirstElement:
      if (p_ != end_ && *p_ == ']') return ++p_, Close(Token::kEndArray);
      return Value();
    case State::kFirstKey:
      if (p_ != end_ && *p_ == '}') return ++p_, Close(Token::kEndObject);
      return Key();
    case State::kAfter: {
      if (stack_.empty()) {
        if (p_ != end_) return Fail("extra data");
        state_ = State::kDone;
        return Token::kEnd;
      }
      if (p_ == end_) return Fail(kIncomplete);
      const bool object = stack_.back() == '{';
      if (*p_ == ',') {
        ++p_;
        Blanks();
        return object ? Key() : Value();
      }
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        return Close(object ? Token::kEndObject : Token::kEndArray);
      }
      return Fail(kSyntax);
    }
    case State::kDone:
      return Token::kEnd;
    case State::kError:
      return Token::kError;
  }
  return Token::kError;
}

// A key, its colon and the blanks around it, so that the value comes next.
Token Scanner::Key() {
  if (p_ == end_) return Fail(kIncomplete);
  if (*p_ != '"') return Fail(kSyntax);
  if (String(Token::kKey) == Token::kError) return Token::kError;
  Blanks();
  if (p_ == end_) return Fail(kIncomplete);
  if (*p_ != ':') return Fail(kSyntax);
  ++p_;
  state_ = State::kValue;
  return Token::kKey;
}

Token Scanner::Value() {
  if (p_ == end_) return Fail(kIncomplete);
  switch (*p_) {
    case '{':
      return Open('{', State::kFirstKey, Token::kBeginObject);
    case '[':
      return Open('[', State::kFirstElement, Token::kBeginArray);
    case '"':
      if (String(Token::kString) == Token::kError) return Token::kError;
      state_ = State::kAfter;
      return Token::kString;
    case 't':
      return Literal("true", Token::kTrue);
    case 'f':
      return Literal("false", Token::kFalse);
    case 'n':
      return Literal("null", Token::kNull);
    default:
      if (*p_ == '-' || IsDigit(*p_)) return NumberToken();
      return Fail(kSyntax);
  }
}

Token Scanner::Open(char c, State next, Token t) {
  if (opts_.max_depth != 0 && opts_.outer_depth + stack_.size() >= opts_.max_depth)
    return Fail("too deep");
  stack_.push_back(c);
  ++p_;
  state_ = next;
  return t;
}

Token Scanner::Close(Token t) {
  stack_.pop_back();
  state_ = State::kAfter;
  return t;
}

// Most strings are plain ASCII to their closing quote: that is read here, in
// one pass; anything else (an escape, a multi-byte sequence, a control
// character, the end of the text) is left to StringRest.
inline Token Scanner::String(Token t) {
  const char* start = p_ + 1;
  const char* p = PlainEnd(start, end_);
  if (p == end_ || *p != '"') return StringRest(t, start, p);
  text_ = std::string_view(start, static_cast<std::size_t>(p - start));
  escaped_ = false;
  p_ = p + 1;
  return t;
}

// The rest of the string whose text begins at start, from p, the first byte
// of it in kStringStop (or the end of the text).
Token Scanner::StringRest(Token t, const char* start, const char* p) {
  bool escaped = false;
  for (;; p = PlainEnd(p, end_)) {
    if (p == end_) return Fail(kIncomplete);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (end_ - p < 2) return Fail(kIncomplete);
      const char e = p[1];
      if (e != 'u') {
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't')
          return Fail(kSyntax);
        p += 2;
        continue;
      }
      if (end_ - p < 6) return Fail(kIncomplete);
      const int cp = Hex4(p + 2);
      if (cp < 0) return Fail(kSyntax);
      p += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          const int low = Hex4(p + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            p += 6;
            continue;
          }
        }
        if (!opts_.lone_surrogates) return Fail("illegal leading surrogate");
      } else if (cp >= 0xDC00 && cp <= 0xDFFF && !opts_.lone_surrogates) {
        return Fail("illegal trailing surrogate");
      }
      continue;
    }
    if (c < 0x20) return Fail("illegal control character");
    char32_t cp = 0;
    const std::size_t n =
        Utf8Length(std::string_view(p, static_cast<std::size_t>(end_ - p)), 0, cp);
    if (n == 0) return Fail("invalid UTF-8");
    p += n;
  }
  text_ = std::string_view(start, static_cast<std::size_t>(p - start));
  escaped_ = escaped;
  p_ = p + 1;
  return t;
}

Token Scanner::NumberToken() {
  const char* p = p_;
  auto digits = [&] {
    while (p != end_ && IsDigit(*p)) ++p;
  };
  if (*p == '-') ++p;
  if (p == end_) return Fail(kIncomplete);
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    digits();
  } else {
    return Fail(kSyntax);
  }
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_) return Fail(kIncomplete);
    if (!IsDigit(*p)) return Fail(kSyntax);
    digits();
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return Fail(kIncomplete);
    if (!IsDigit(*p)) return Fail(kSyntax);
    digits();
  }
  text_ = std::string_view(p_, static_cast<std::size_t>(p - p_));
  p_ = p;
  state_ = State::kAfter;
  return Token::kNumber;
}

Token Scanner::Literal(std::string_view word, Token t) {
  const auto left = static_cast<std::size_t>(end_ - p_);
  if (left >= word.size() && std::string_view(p_, word.size()) == word) {
    p_ += word.size();
    state_ = State::kAfter;
    return t;
  }
  if (left < word.size() && std::string_view(p_, left) == word.substr(0, left))
    return Fail(kIncomplete);
  return Fail(kSyntax);
}

void Unescape(std::string_view text, std::string& out) {
  out.clear();
  out.resize_and_overwrite(text.size(), [&](char* buf, std::size_t) {
    char* w = buf;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
      const char* run = p;
      const auto* slash =
          static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
      p = slash ? slash : end;
      w = std::copy(run, p, w);
      if (p == end) break;
      const char c = p[1];
      p += 2;
      switch (c) {
        case 'b':
          *w++ = '\b';
          break;
        case 'f':
          *w++ = '\f';
          break;
        case 'n':
          *w++ = '\n';
          break;
        case 'r':
          *w++ = '\r';
          break;
        case 't':
          *w++ = '\t';
          break;
        case 'u': {
          auto cp = static_cast<char32_t>(Hex4(p));
          p += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const int low = Hex4(p + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
              p += 6;
            }
          }
          w = PutUtf8(w, cp);
          break;
        }
        default:
          *w++ = c;  // " \ /
      }
    }
    return static_cast<std::size_t>(w - buf);
  });
}

}  // namespace tools::json
