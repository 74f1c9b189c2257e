#include "tools/core/json_binding.hpp"

#include <array>
#include <cstring>
#include <string>

#include "tools/core/json_scanner.hpp"
#include "tools/core/json_text.hpp"
#include "tools/core/json_writer.hpp"

namespace tools::json {

using namespace text;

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

}  // namespace tools::json
