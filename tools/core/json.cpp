#include "tools/core/json.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace tools::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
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
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}
}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool safe = c >= 0x20 && c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = Utf8Length(s, i, cp);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  AppendString(out, s, escape_html);
  return out;
}

bool AppendDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

void Writer::Newline(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth * indent_), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.first) out_.push_back(',');
  l.first = false;
  if (indent_ > 0) Newline(static_cast<int>(stack_.size()));
}

Writer& Writer::Open(char c) {
  BeforeValue();
  out_.push_back(c);
  stack_.push_back({});
  return *this;
}

Writer& Writer::Close(char c) {
  bool empty = stack_.back().first;
  stack_.pop_back();
  if (indent_ > 0 && !empty) Newline(static_cast<int>(stack_.size()));
  out_.push_back(c);
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key, escape_html_);
  out_.append(indent_ > 0 ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, escape_html_);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

bool Writer::Double(double v) {
  BeforeValue();
  if (AppendDouble(out_, v)) return true;
  out_.append("null");
  return false;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

bool Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); return true;
    case boost::json::kind::bool_: Bool(v.get_bool()); return true;
    case boost::json::kind::int64: Int(v.get_int64()); return true;
    case boost::json::kind::uint64: Uint(v.get_uint64()); return true;
    case boost::json::kind::double_: return Double(v.get_double());
    case boost::json::kind::string: String(std::string_view(v.get_string().data(), v.get_string().size())); return true;
    case boost::json::kind::array: {
      BeginArray();
      for (const auto& item : v.get_array()) {
        if (!Value(item)) return false;
      }
      EndArray();
      return true;
    }
    case boost::json::kind::object: {
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(std::string_view(kv.key().data(), kv.key().size()));
        if (!Value(kv.value())) return false;
      }
      EndObject();
      return true;
    }
  }
  return false;
}

bool ReadDouble(std::string_view text, double& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto r = std::from_chars(first, last, out);
  if (r.ec != std::errc::result_out_of_range) return true;
  // Out of range either way: the order of magnitude of the first significant
  // digit tells overflow (far above one) from underflow (far below).
  const bool negative = first != last && *first == '-';
  const char* p = negative ? first + 1 : first;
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
  if (p != last) {
    ++p;
    bool minus = false;
    if (p != last && (*p == '+' || *p == '-')) minus = *p++ == '-';
    std::int64_t e = 0;
    for (; p != last && e < 100000000; ++p) e = e * 10 + (*p - '0');
    order += minus ? -e : e;
  }
  if (order > 0) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return false;
  }
  out = negative ? -0.0 : 0.0;
  return true;
}

namespace {

// Numbers as our handlers read them: a number's text may arrive in parts, and
// one beyond the range of a double stops the parse and is kept for the error.
struct ExactNumbers : ParseHandlerBase {
  // A number's text when it arrived in parts.
  std::string number;
  // The text of a number beyond the range of a double.
  std::optional<std::string> out_of_range;

  bool on_number_part(sv s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  // Reads exactly the number whose last part is s; false, stopping the
  // parse, when it is beyond the range of a double.
  bool ReadExact(sv s, double& d, ec_t& ec) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(text);
      text = number;
    }
    if (!ReadDouble(text, d)) {
      out_of_range = std::string(text);
      ec = boost::json::error::exception;
      return false;
    }
    number.clear();
    return true;
  }
};

// Runs a whole text through p; the error names an out-of-range number by its
// payload only.
template <class Handler>
Status ParseWith(boost::json::basic_parser<Handler>& p, std::string_view text) {
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  if (auto& bad = p.handler().out_of_range) {
    return Fail(Error::WithPayload("json: invalid JSON: number out of range",
                                   NumberOutOfRange{std::move(*bad)}));
  }
  if (ec) return Fail("json: invalid JSON: " + ec.message());
  return {};
}

// Builds the DOM as Boost.JSON's own parser does, but reads every number that
// is not a 64-bit integer again from its text, exactly.
struct DomHandler : ExactNumbers {
  boost::json::value_stack st;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_int64(std::int64_t i, sv, ec_t&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, sv, ec_t&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, sv s, ec_t& ec) {
    double d;
    if (!ReadExact(s, d, ec)) return false;
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::json::basic_parser<DomHandler> p(opts);
  p.handler().st.reset();
  if (auto st = ParseWith(p, text); !st) return std::unexpected(st.error());
  return p.handler().st.release();
}

namespace {

// Keeps nothing: proves a text valid, numbers within a double's range.
struct CheckHandler : ExactNumbers {
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) {
    number.clear();
    return true;
  }
  bool on_uint64(std::uint64_t, sv, ec_t&) {
    number.clear();
    return true;
  }
  bool on_double(double d, sv s, ec_t& ec) {
    // Boost.JSON's own value is off by at most a little: only near the
    // largest double does the exact reading decide.
    if (std::fabs(d) > 1.7e308) return ReadExact(s, d, ec);
    number.clear();
    return true;
  }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Writes cp as UTF-8 at w; returns the end (at most 4 bytes, never more than
// the escape it came from).
char* PutUtf8(char* w, char32_t cp) {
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

}  // namespace

Status Validate(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::json::basic_parser<CheckHandler> p(opts);
  return ParseWith(p, text);
}

namespace detail {

// The reader trusts its text: Validate has accepted it, so every value is
// complete and well formed, and no scan can pass its end.

void TextReader::Blanks() {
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
  if (Next() != Kind::kNull) return false;
  p_ += 4;
  return true;
}

bool TextReader::Bool() {
  Blanks();
  const bool v = *p_ == 't';
  p_ += v ? 4 : 5;
  return v;
}

std::string_view TextReader::Number() {
  Blanks();
  const char* start = p_;
  while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                        *p_ == 'e' || *p_ == 'E')) {
    ++p_;
  }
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
  const auto* quote =
      static_cast<const char*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
  if (std::memchr(p_, '\\', static_cast<std::size_t>(quote - p_)) == nullptr) {
    // No escape: the text is the value, copied once at its size.
    out.assign(start, quote);
    p_ = quote + 1;
    return;
  }
  // The value is no longer than its text: room for it once, then unescape.
  const char* end = StringEnd(start, quote);
  out.clear();
  out.resize_and_overwrite(static_cast<std::size_t>(end - start), [&](char* buf, std::size_t) {
    char* w = buf;
    for (;;) {
      const char* run = p_;
      while (*p_ != '"' && *p_ != '\\') ++p_;
      w = std::copy(run, p_, w);
      if (*p_++ == '"') return static_cast<std::size_t>(w - buf);
      const char c = *p_++;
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
          auto hex4 = [&] {
            char32_t v = 0;
            for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<char32_t>(HexDigit(*p_++));
            return v;
          };
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            p_ += 2;  // "\u" of the low half, which Validate made sure of
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          w = PutUtf8(w, cp);
          break;
        }
        default:
          *w++ = c;  // " \ /
      }
    }
  });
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
      const std::string_view text = Number();
      std::int64_t i;
      std::uint64_t u;
      bool is_unsigned;
      if (ReadInteger(text, i, u, is_unsigned)) {
        if (is_unsigned) return u;
        return i;
      }
      double d = 0;
      ReadDouble(text, d);
      return d;
    }
    case Kind::kBool:
      return Bool();
    case Kind::kNull:
      p_ += 4;
      return nullptr;
  }
  return nullptr;
}

bool ReadInteger(std::string_view text, std::int64_t& i, std::uint64_t& u, bool& is_unsigned) {
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  if (std::from_chars(first, last, i).ec == std::errc{}) {
    is_unsigned = false;
    return true;
  }
  // Beyond the 64-bit signed range: only a positive one still fits.
  if (*first != '-' && std::from_chars(first, last, u).ec == std::errc{}) {
    is_unsigned = true;
    return true;
  }
  return false;
}

std::string PathRef::Text() const {
  switch (step) {
    case kRoot:
      return root ? *root : std::string();
    case kField: {
      std::string p = parent->Text();
      return p.empty() ? std::string(key) : p + "." + std::string(key);
    }
    case kKey:
      return parent->Text() + "." + std::string(key);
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

std::string KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error TypeError(const boost::json::value& v, std::string_view path, std::string_view type) {
  std::string text = "json: cannot unmarshal " + KindName(v);
  if (!path.empty()) text.append(" into field ").append(path);
  text.append(" of type ").append(type);
  return Error(std::move(text));
}

}  // namespace tools::json
