#include "tools/core/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "tools/core/json_text.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tools::json {

using namespace text;

namespace {

// The value of the last string or key token, unescaped in scratch only when
// it has to be.
std::string_view StringValue(const Scanner& s, std::string& scratch) {
  if (!s.Escaped()) return s.Text();
  Unescape(s.Text(), scratch);
  return scratch;
}

bool IsBegin(Token t) {
  return t == Token::kBeginObject || t == Token::kBeginArray;
}

}  // namespace

Status CopyValue(Scanner& s, Token t, std::string& out) {
  const std::size_t depth = s.Depth() - (IsBegin(t) ? 1 : 0);
  std::string scratch;
  bool comma = false;  // a value came before, in the same container
  for (;;) {
    if (comma && t != Token::kEndObject && t != Token::kEndArray) out.push_back(',');
    comma = true;
    switch (t) {
      case Token::kBeginObject:
        out.push_back('{');
        comma = false;
        break;
      case Token::kBeginArray:
        out.push_back('[');
        comma = false;
        break;
      case Token::kEndObject:
        out.push_back('}');
        break;
      case Token::kEndArray:
        out.push_back(']');
        break;
      case Token::kKey:
        AppendString(out, StringValue(s, scratch), true, true);
        out.push_back(':');
        comma = false;
        break;
      case Token::kString:
        AppendString(out, StringValue(s, scratch), true, true);
        break;
      case Token::kNumber: {
        const Number n = ReadNumber(s.Text());
        char buf[24];
        switch (n.kind) {
          case Number::kInt64:
            out.append(buf, std::to_chars(buf, buf + sizeof buf, n.i).ptr);
            break;
          case Number::kUint64:
            out.append(buf, std::to_chars(buf, buf + sizeof buf, n.u).ptr);
            break;
          case Number::kDouble:
            AppendDouble(out, n.d);
            break;
          case Number::kOutOfRange:
            return std::unexpected(OutOfRange(s.Text()));
        }
        break;
      }
      case Token::kTrue:
        out.append("true");
        break;
      case Token::kFalse:
        out.append("false");
        break;
      case Token::kNull:
        out.append("null");
        break;
      case Token::kEnd:
        return Fail(Invalid(kIncomplete));
      case Token::kError:
        return Fail(Invalid(s.Why()));
    }
    if (s.Depth() == depth) return {};
    t = s.Next();
  }
}

Status SkipValue(Scanner& s, Token t) {
  const std::size_t depth = s.Depth() - (IsBegin(t) ? 1 : 0);
  for (;;) {
    if (t == Token::kError) return Fail(Invalid(s.Why()));
    if (t == Token::kEnd) return Fail(Invalid(kIncomplete));
    if (s.Depth() == depth) return {};
    t = s.Next();
  }
}

Status Rewrite(std::string_view text, std::string& out, ReadOptions opts) {
  Scanner s(text, opts);
  const std::size_t size = out.size();
  Status st = CopyValue(s, s.Next(), out);
  if (st && s.Next() != Token::kEnd) st = Fail(Invalid(s.Why()));
  if (!st) out.resize(size);
  return st;
}

Result<boost::json::value> Parse(std::string_view text) {
  Scanner s(text);
  boost::json::value_stack st;
  st.reset();
  // Per open container, the values it holds so far.
  std::vector<std::size_t> counts;
  std::string scratch;
  for (;;) {
    const Token t = s.Next();
    switch (t) {
      case Token::kBeginObject:
      case Token::kBeginArray:
        counts.push_back(0);
        continue;
      case Token::kEndObject:
        st.push_object(counts.back());
        counts.pop_back();
        break;
      case Token::kEndArray:
        st.push_array(counts.back());
        counts.pop_back();
        break;
      case Token::kKey:
        st.push_key(StringValue(s, scratch));
        continue;
      case Token::kString:
        st.push_string(StringValue(s, scratch));
        break;
      case Token::kNumber: {
        const Number n = ReadNumber(s.Text());
        switch (n.kind) {
          case Number::kInt64:
            st.push_int64(n.i);
            break;
          case Number::kUint64:
            st.push_uint64(n.u);
            break;
          case Number::kDouble:
            st.push_double(n.d);
            break;
          case Number::kOutOfRange:
            return std::unexpected(OutOfRange(s.Text()));
        }
        break;
      }
      case Token::kTrue:
      case Token::kFalse:
        st.push_bool(t == Token::kTrue);
        break;
      case Token::kNull:
        st.push_null();
        break;
      case Token::kEnd:
        return st.release();
      case Token::kError:
        return std::unexpected(Invalid(s.Why()));
    }
    if (!counts.empty()) ++counts.back();
  }
}

namespace {

// A plain loop: find_first_of("eE") would call memchr once per byte of the
// number, which is most of the checking time of a body full of numbers.
bool HasExponent(std::string_view n) {
  for (const char c : n) {
    if ((c | 0x20) == 'e') return true;
  }
  return false;
}

}  // namespace

Status Validate(std::string_view text) {
  Scanner s(text);
  for (;;) {
    switch (s.Next()) {
      case Token::kNumber: {
        // Only a long number or one with an exponent can leave a double's
        // range; every other one is read when it is bound.
        const std::string_view n = s.Text();
        if (n.size() > 300 || HasExponent(n)) {
          double d;
          if (!ReadDouble(n, d)) return std::unexpected(OutOfRange(n));
        }
        break;
      }
      case Token::kEnd:
        return {};
      case Token::kError:
        return std::unexpected(Invalid(s.Why()));
      default:
        break;
    }
  }
}

namespace detail {

// The reader trusts its text: Validate has accepted it, so every value is
// complete and well formed, and no scan can pass its end.

[[gnu::always_inline]] inline void TextReader::Blanks() {
  while (p_ != end_ && IsBlank(*p_)) ++p_;
}

Kind TextReader::Next() {
  Blanks();
  switch (*p_) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

std::string_view TextReader::KindName(Kind k) {
  switch (k) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
  }
  return "value";
}

bool TextReader::Null() {
  Blanks();
  if (*p_ != 'n') return false;
  p_ += 4;
  return true;
}

bool TextReader::Bool() {
  Blanks();
  const bool v = *p_ == 't';
  p_ += v ? 4 : 5;
  return v;
}

namespace {

// The bytes a number's text is made of.
constexpr std::array<bool, 256> kNumberByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (const char c : std::string_view("-+.eE")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

std::string_view TextReader::Number() {
  Blanks();
  const char* start = p_;
  while (p_ != end_ && kNumberByte[static_cast<unsigned char>(*p_)]) ++p_;
  return {start, static_cast<std::size_t>(p_ - start)};
}

// The closing quote of the string whose text begins at start, given the first
// quote at or after start: a quote after an odd number of backslashes is
// part of the text.
const char* TextReader::StringEnd(const char* start, const char* quote) const {
  for (;;) {
    const char* b = quote;
    while (b != start && b[-1] == '\\') --b;
    if ((quote - b) % 2 == 0) return quote;
    quote = static_cast<const char*>(
        std::memchr(quote + 1, '"', static_cast<std::size_t>(end_ - quote - 1)));
  }
}

void TextReader::String(std::string& out) {
  Blanks();
  ++p_;  // the opening quote
  const char* start = p_;
  // Plain ASCII up to the quote, as most strings are (the closing quote stops
  // the scan before the end of the text); else, with a multi-byte sequence or
  // an escape, the quote after the plain part.
  const char* plain = PlainEnd(start, end_);
  const auto* quote = *plain == '"' ? plain
                                    : static_cast<const char*>(std::memchr(
                                          plain, '"', static_cast<std::size_t>(end_ - plain)));
  if (std::memchr(plain, '\\', static_cast<std::size_t>(quote - plain)) == nullptr) {
    // No escape: the text is the value, copied once at its size (n: the size
    // handed to the lambda may be the string's grown capacity instead).
    const auto n = static_cast<std::size_t>(quote - start);
    out.resize_and_overwrite(n, [&](char* buf, std::size_t) {
      std::memcpy(buf, start, n);
      return n;
    });
    p_ = quote + 1;
    return;
  }
  const char* end = StringEnd(start, quote);
  Unescape(std::string_view(start, static_cast<std::size_t>(end - start)), out);
  p_ = end + 1;
}

void TextReader::Skip() {
  switch (Next()) {
    case Kind::kString: {
      ++p_;
      p_ = StringEnd(p_, static_cast<const char*>(
                             std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)))) +
           1;
      return;
    }
    case Kind::kNumber:
      Number();
      return;
    case Kind::kBool:
      Bool();
      return;
    case Kind::kNull:
      p_ += 4;
      return;
    case Kind::kObject:
    case Kind::kArray: {
      int depth = 0;
      do {
        const char c = *p_++;
        if (c == '"') {
          while (*p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
          ++p_;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          --depth;
        }
      } while (depth > 0);
      return;
    }
  }
}

bool TextReader::NextKey(std::string& key) {
  Blanks();
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  if (*p_ == ',') ++p_;
  String(key);
  Blanks();
  ++p_;  // the colon
  return true;
}

bool TextReader::NextElement() {
  Blanks();
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  if (*p_ == ',') ++p_;
  return true;
}

boost::json::value TextReader::Value() {
  switch (Next()) {
    case Kind::kObject: {
      boost::json::object o;
      BeginObject();
      std::string key;
      // A key met twice keeps its first place and its last value, as Parse does.
      while (NextKey(key)) o.insert_or_assign(key, Value());
      return o;
    }
    case Kind::kArray: {
      boost::json::array a;
      BeginArray();
      while (NextElement()) a.push_back(Value());
      return a;
    }
    case Kind::kString: {
      std::string s;
      String(s);
      return boost::json::string(s);
    }
    case Kind::kNumber: {
      const json::Number n = ReadNumber(Number());
      if (n.kind == json::Number::kInt64) return n.i;
      if (n.kind == json::Number::kUint64) return n.u;
      return n.d;
    }
    case Kind::kBool:
      return Bool();
    case Kind::kNull:
      p_ += 4;
      return nullptr;
  }
  return nullptr;
}

std::string_view TextReader::Raw() {
  Blanks();
  const char* start = p_;
  Skip();
  return {start, static_cast<std::size_t>(p_ - start)};
}

std::string PathRef::Text() const {
  switch (step) {
    case kRoot:
      return root ? *root : std::string();
    case kField: {
      std::string p = parent->Text();
      return p.empty() ? std::string(key) : p + "." + std::string(key);
    }
    case kKey: {
      // A key comes from the text: quoted as any outside text in an error.
      std::string p = parent->Text() + ".";
      AppendExcerpt(p, key);
      return p;
    }
    case kIndex:
      return parent->Text() + "[" + std::to_string(index) + "]";
  }
  return {};
}

Error KindError(Kind kind, const PathRef& path, std::string_view type) {
  std::string text = "json: cannot unmarshal " + std::string(TextReader::KindName(kind));
  const std::string p = path.Text();
  if (!p.empty()) text.append(" into field ").append(p);
  text.append(" of type ").append(type);
  return Error(std::move(text));
}

}  // namespace detail

bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tools::json
