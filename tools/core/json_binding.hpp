#pragma once
// Binding a JSON text straight into a record (Unmarshal), without building
// its parsed value first.

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tools/core/ascii.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json_numbers.hpp"
#include "tools/core/json_parse.hpp"
#include "tools/core/json_record.hpp"

namespace tools::json {

// Path of the value being decoded, for error messages ("ConnectRequest.connect_fields").
using Path = std::string;

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "uint64";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (detail::IsVector<T>::value)
    return "array";
  else
    return "object";
}

// ---- binding straight from text ------------------------------------------
//
// Unmarshal binds a text into a record without building its parsed value
// first, so a large body costs its record and little beside it. The text is
// checked whole before any member is set, so an invalid text fails as it
// would in Parse. A key given twice binds twice, in order: a record member
// gathers both, a later scalar replaces an earlier one.
//
// A type of its own reads itself with
//   Status DecodeJson(json::Reader& r, const json::Where& path);
// from the reader placed before its value (never null: null leaves it as it
// is), with Bind for its parts.

namespace detail {

enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull };

// Reads values one by one from a text that Validate accepted.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The kind of the next value.
  Kind Next();
  static std::string_view KindName(Kind k);
  // Consumes a null and says so; anything else stays.
  bool Null();
  bool Bool();
  // The text of the next number.
  std::string_view Number();
  // The next string, unescaped, in place of out's content.
  void String(std::string& out);
  void Skip();
  // An object: BeginObject, then NextKey until it is false, reading each
  // member's value in between; an array likewise with NextElement.
  void BeginObject() { Next(), ++p_; }
  bool NextKey(std::string& key);
  void BeginArray() { Next(), ++p_; }
  bool NextElement();
  // The next value as Parse gives it.
  boost::json::value Value();
  // The text of the next value, as written.
  std::string_view Raw();

 private:
  void Blanks();
  const char* StringEnd(const char* start, const char* quote) const;
  const char* p_;
  const char* end_;
};

// Where a value being bound sits; made into text only for an error.
struct PathRef {
  enum Step { kRoot, kField, kKey, kIndex };
  Step step = kRoot;
  const PathRef* parent = nullptr;
  const Path* root = nullptr;
  std::string_view key;
  std::size_t index = 0;

  static PathRef Root(const Path& root) { return {kRoot, nullptr, &root, {}, 0}; }
  static PathRef Field(const PathRef& parent, std::string_view key) {
    return {kField, &parent, nullptr, key, 0};
  }
  static PathRef Key(const PathRef& parent, std::string_view key) {
    return {kKey, &parent, nullptr, key, 0};
  }
  static PathRef Index(const PathRef& parent, std::size_t i) {
    return {kIndex, &parent, nullptr, {}, i};
  }
  std::string Text() const;
};

Error KindError(Kind kind, const PathRef& path, std::string_view type);

template <class T>
Status Bind(TextReader& r, T& out, const PathRef& path);

// A number into an integer of T's range; anything else fails.
template <class T>
Status BindInteger(TextReader& r, Kind kind, T& out, const PathRef& path) {
  using L = std::numeric_limits<T>;
  if (kind != Kind::kNumber) return std::unexpected(KindError(kind, path, TypeName<T>()));
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool is_unsigned = false;
  if (ReadInteger(r.Number(), i, u, is_unsigned)) {
    if (!is_unsigned) {
      if constexpr (std::is_signed_v<T>) {
        if (i >= static_cast<std::int64_t>(L::min()) && i <= static_cast<std::int64_t>(L::max())) {
          out = static_cast<T>(i);
          return {};
        }
      } else {
        if (i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(L::max())) {
          out = static_cast<T>(i);
          return {};
        }
      }
    } else if (u <= static_cast<std::uint64_t>(L::max())) {
      out = static_cast<T>(u);
      return {};
    }
  }
  return std::unexpected(KindError(kind, path, TypeName<T>()));
}

// An object into a record: each key into the member it names (an exact match
// before one that ignores letter case); keys naming no member are skipped.
template <class T>
Status BindRecord(TextReader& r, T& out, const PathRef& path) {
  auto fields = JsonFields(std::type_identity<T>{});
  r.BeginObject();
  std::string key;
  while (r.NextKey(key)) {
    // An exact match wins over a match that ignores letter case.
    bool done = false;
    Status st;
    auto try_field = [&](const auto& f, bool exact) {
      if (done) return;
      if (exact ? f.key == key : EqualFold(f.key, key)) {
        done = true;
        st = Bind(r, out.*(f.member), PathRef::Field(path, f.key));
      }
    };
    std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
    if (!done) r.Skip();
    if (!st) return st;
  }
  return {};
}

template <class T>
Status Bind(TextReader& r, T& out, const PathRef& path) {
  if constexpr (IsOptional<T>::value) {
    if (r.Null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = std::move(*out);
    auto st = Bind(r, inner, path);
    if (!st) return st;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, Any>) {
    out = r.Value();
    return {};
  } else {
    if (r.Null()) return {};
    const Kind kind = r.Next();
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != Kind::kBool) return std::unexpected(KindError(kind, path, TypeName<T>()));
      out = r.Bool();
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != Kind::kString) return std::unexpected(KindError(kind, path, TypeName<T>()));
      r.String(out);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return BindInteger(r, kind, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (kind != Kind::kNumber) return std::unexpected(KindError(kind, path, TypeName<T>()));
      // The correctly rounded double of the text, an integer's as much as any
      // other (-0 the negative zero); finite: Validate refused the rest.
      double d = 0;
      ReadDouble(r.Number(), d);
      out = static_cast<T>(d);
      return {};
    } else if constexpr (detail::IsVector<T>::value) {
      if (kind != Kind::kArray) return std::unexpected(KindError(kind, path, TypeName<T>()));
      out.clear();
      r.BeginArray();
      for (std::size_t i = 0; r.NextElement(); ++i) {
        typename T::value_type item{};
        auto st = Bind(r, item, PathRef::Index(path, i));
        if (!st) return st;
        out.push_back(std::move(item));
      }
      return {};
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (kind != Kind::kObject) return std::unexpected(KindError(kind, path, TypeName<T>()));
      r.BeginObject();
      std::string key;
      while (r.NextKey(key)) {
        auto st = Bind(r, out[key], PathRef::Key(path, key));
        if (!st) return st;
      }
      return {};
    } else if constexpr (Record<T>) {
      if (kind != Kind::kObject) return std::unexpected(KindError(kind, path, TypeName<T>()));
      return BindRecord(r, out, path);
    } else if constexpr (requires { out.DecodeJson(r, path); }) {
      return out.DecodeJson(r, path);
    } else {
      static_assert(sizeof(T) == 0, "no JSON decoding for this type");
    }
  }
}

}  // namespace detail

using Reader = detail::TextReader;
using Where = detail::PathRef;
using detail::Bind;
using detail::KindError;

// Parses text and binds it into out. The error never quotes the text.
template <class T>
Status Unmarshal(std::string_view text, T& out, const Path& root = "") {
  if (auto st = Validate(text); !st) return st;
  detail::TextReader r(text);
  return detail::Bind(r, out, detail::PathRef::Root(root));
}

}  // namespace tools::json
