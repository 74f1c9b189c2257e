#pragma once
// Writing JSON.
//
// Writing goes through Writer, never through Boost.JSON's serializer: numbers
// come out in their shortest plain form (1.5, 1, 0.1), members keep the order
// in which they are written, and texts are escaped as the platform's other
// services expect (<, > and & as \u003c, \u003e, \u0026; invalid UTF-8 as
// \ufffd).
//
// Encode writes a value of a supported type, a record's members in the order
// of its JsonFields; Marshal gives the compact text of a value.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/core/json_record.hpp"

namespace tools::json {

// With lone_surrogates, a UTF-16 half without its other half (as Unescape
// keeps one: three bytes ED A0..BF 80..BF) is written back as its escape
// (\ud800); otherwise, like any byte that is not valid UTF-8, as \ufffd.
void AppendString(std::string& out, std::string_view s, bool escape_html = true,
                  bool lone_surrogates = false);
// Shortest plain form (exponent only below 1e-6 or from 1e21 on); false (and
// nothing appended) for NaN or infinity.
bool AppendDouble(std::string& out, double v);
std::string Quote(std::string_view s, bool escape_html = true);
// A text from outside as an error quotes it: at most its first 64 bytes, cut
// where no UTF-8 sequence is split and followed by "..." when cut, with
// control bytes as their escapes (\n, \u001b), so that a log line stays one
// line and a long text cannot make a long error.
void AppendExcerpt(std::string& out, std::string_view text);

class Writer {
 public:
  // indent > 0 gives the indented form (members on their own lines, ": " after keys).
  explicit Writer(std::string& out, int indent = 0, bool escape_html = true)
      : out_(out), indent_(indent), escape_html_(escape_html) {}

  Writer& BeginObject() { return Open('{'); }
  Writer& EndObject() { return Close('}'); }
  Writer& BeginArray() { return Open('['); }
  Writer& EndArray() { return Close(']'); }
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  // Fails (writes null and returns false) for NaN or infinity.
  bool Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Writes already-encoded JSON as one value.
  Writer& Raw(std::string_view json);
  // Writes a parsed value (objects keep their member order).
  bool Value(const boost::json::value& v);

  std::string& Out() { return out_; }

 private:
  Writer& Open(char c);
  Writer& Close(char c);
  void BeforeValue();
  void Newline(int depth);

  struct Level {
    bool first = true;
  };
  std::string& out_;
  int indent_;
  bool escape_html_;
  bool after_key_ = false;
  std::vector<Level> stack_;
};

// Encode: returns false when a value cannot be represented (NaN, infinity).
template <class T>
bool Encode(Writer& w, const T& v);

template <class T>
bool Encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.Double(v);
  } else if constexpr (std::is_same_v<T, Any>) {
    return w.Value(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      w.Null();
      return true;
    }
    return Encode(w, *v);
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) {
      if (!Encode(w, item)) return false;
    }
    w.EndArray();
    return true;
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();  // std::map keeps keys in byte order
    for (const auto& [k, item] : v) {
      w.Key(k);
      if (!Encode(w, item)) return false;
    }
    w.EndObject();
    return true;
  } else if constexpr (Record<T>) {
    w.BeginObject();
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          ((ok = ok && ((f.flags & kOmitEmpty) && IsEmpty(v.*(f.member))
                            ? true
                            : (w.Key(f.key), Encode(w, v.*(f.member))))),
           ...);
        },
        JsonFields(std::type_identity<T>{}));
    w.EndObject();
    return ok;
  } else if constexpr (requires { v.EncodeJson(w); }) {
    return v.EncodeJson(w);
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type");
  }
}

// Compact JSON of a value (empty on an unrepresentable value).
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Writer w(out);
  if (!Encode(w, v)) return Fail("json: unsupported value");
  return out;
}

}  // namespace tools::json
