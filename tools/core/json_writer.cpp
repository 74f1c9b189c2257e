/*
 * Appends JSON text to a caller's string: AppendString escapes a string's bytes, AppendDouble
 * picks a number's shortest form, and Writer lays values out. Writer keeps one Level per open
 * object or array, so BeforeValue puts a comma before every value except a level's first. When
 * indent_ is above zero it also adds a line break and indentation. Key sets after_key_ so its
 * value follows the colon directly. Each End call pairs with an earlier Begin.
 */
#include "tools/core/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "tools/core/json_text.hpp"

namespace tools::json {

using namespace text;

namespace {

// The escape of an ASCII byte that a string's text cannot hold as it is.
void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    default:
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace

// start marks the first byte not yet written: each unchanged run is copied in one append just
// before the next escape, and start then moves past what was replaced.
void AppendString(std::string& out, std::string_view s, bool escape_html, bool lone_surrogates) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool safe = c >= 0x20 && c != '"' && c != '\\' &&
                  !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      AppendEscape(out, c);
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = Utf8Length(s, i, cp);
    // ED, A0..BF, 80..BF spells U+D800..U+DFFF, with six bits taken from each trailing byte: ED A0
    // 80 gives 0xD000 | 0x20 << 6 | 0 = 0xD800.
    if (n == 0 && lone_surrogates && c == 0xED && i + 2 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
      // A UTF-16 half as Unescape keeps it: its escape is valid JSON text.
      cp = 0xD000 | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      out.append(s.substr(start, i - start));
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
      i += 3;
      start = i;
      continue;
    }
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // These two are valid in JSON strings but end a line in JavaScript source.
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

void AppendExcerpt(std::string& out, std::string_view text) {
  constexpr std::size_t kShown = 64;
  std::size_t n = text.size();
  // The cut backs off while text[n] is a continuation byte: a two-byte character in bytes 63 and
  // 64 leaves 63 bytes shown.
  if (n > kShown) {
    n = kShown;
    // Not inside a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  // Bytes from 0x80 up, quotes and backslashes pass unchanged, so the excerpt is readable text,
  // not a JSON string.
  for (const char c : text.substr(0, n)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out.push_back(c);
      continue;
    }
    AppendEscape(out, b);
  }
  if (n < text.size()) out.append("...");
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  AppendString(out, s, escape_html);
  return out;
}

bool AppendDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) return false;
  char buf[64];
  const double a = std::fabs(v);
  // Without a precision, to_chars gives the shortest digits that read back as the same double;
  // zero skips this branch, giving 0 or -0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    // One leading exponent zero is dropped: "1e-07" has e, -, 0 at n-4..n-2, so the 7 moves left
    // and it becomes "1e-7".
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return true;
  }
  if (a < 0x1p53) {
    // Below 2^53 every double has a fraction or is an integer of at most 16
    // digits: the fixed form is already its shortest text.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return true;
  }
  // From 2^53 on, the fixed form spells out the double's exact binary value
  // (885747339590000050176); the shortest digits are those of the scientific
  // form (8.8574733959e+20), with the point moved and zeros filled in by hand.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  int exponent = 0;  // 15 to 20 here
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  std::size_t digits = 0;
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      out.push_back(c);
    } else if (c != '.') {
      out.push_back(c);
      ++digits;
    }
  }
  // Zeros fill out exponent + 1 digits: 8.8574733959e+20 has 11 digits and exponent 20, so 10
  // zeros follow.
  out.append(static_cast<std::size_t>(exponent + 1) - digits, '0');
  return true;
}

void Writer::Newline(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth * indent_), ' ');
}

// After a Key the comma and line break are already written; a top-level value, with no level, gets
// neither.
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
  // An empty container closes right after its opening bracket; otherwise the bracket goes on a new
  // line at the parent's depth.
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

// BeforeValue has already taken the value's place, so null fills it to keep the text well formed.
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

// A false from a nested Double returns at once, leaving the enclosing arrays and objects without
// closing brackets.
bool Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      return true;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      return true;
    case boost::json::kind::int64:
      Int(v.get_int64());
      return true;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      return true;
    case boost::json::kind::double_:
      return Double(v.get_double());
    case boost::json::kind::string:
      String(std::string_view(v.get_string().data(), v.get_string().size()));
      return true;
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

}  // namespace tools::json
