#pragma once
// Validation and sanitising of request records by per-field rules.
//
// C++ records carry no field tags, so a record lists its fields once in a
// descriptor found by argument-dependent lookup:
//
//   inline auto ValidationFields(std::type_identity<Login>) {
//     return std::tuple{
//         validator::Field("Id", &Login::Id, {.json = "id", .binding = "required,gt=0"}),
//         validator::Field("User", &Login::User,
//                          {.json = "user", .binding = "username-custom", .mod = "trim,lcase"}),
//         validator::Field("Items", &Login::Items, {.json = "items", .binding = "required,dive"})};
//   }
//
// The first argument is the member's declared name; json, form and uri give the
// name the field bears in error paths (see FieldName). `binding` holds the
// validation rules, comma-separated, checked in order until the first one
// fails; `mod` the sanitiser's transformations, applied in order. A binding of
// "-" skips the field. Nested records that have a descriptor are checked field
// by field; list and map elements only after a "dive" rule, which applies the
// rules after it to every element.
//
// Standard rules: required, omitempty, dive, eq, ne, gt, gte, lt, lte, min,
// max, len, oneof. Numbers compare by value, texts by their number of
// characters, lists and maps by their length. Further rules are registered with
// Validator::RegisterValidation.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/type_traits.hpp"
#include "tools/server-errors/server_errors.hpp"

namespace tools::validator {

// Any of them may be left out: {.json = "id", .binding = "gt=0"}.
struct Tags {
  std::string_view json = {};
  std::string_view form = {};
  std::string_view uri = {};
  std::string_view binding = {};
  std::string_view mod = {};
};

template <class C, class M>
struct FieldDef {
  std::string_view name;
  M C::*member;
  Tags tags;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view name, M C::*member, Tags tags) {
  return {name, member, tags};
}

template <class T>
concept Described = requires {
  ValidationFields(std::type_identity<T>{});
};

// The name a field bears in validation paths, from its json, form and uri
// names in that order: the part before the first ","; "-" stops the search with
// an empty name, an empty part goes on to the next one. Empty when none gives a
// name (the declared name is used then).
std::string FieldName(const Tags& tags);

// FieldName, or the declared name when that is empty.
std::string PathName(std::string_view declared, const Tags& tags);

// One rule of a binding or mod list: "gt=0" is {"gt", "0"}.
struct Rule {
  std::string tag;
  std::string param;
};
std::vector<Rule> ParseRules(std::string_view rules);

// What the rules see of a value.
struct FieldView {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kList, kMap, kAbsent, kOther };
  Kind kind = Kind::kOther;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::size_t len = 0;  // lists and maps

  // The value in its printed form (a text as is, 12, 1.5, true).
  std::string Printed() const;
  // The zero value of its kind: "", 0, false, an empty list or map, absent.
  bool IsZero() const;
};

// One failed field. Namespace is the field's path from the record: names
// joined by ".", list and map positions in brackets (connect_fields[0].value).
struct FieldError {
  std::string Namespace;
  std::string Field;
  std::string Tag;
  std::string Param;
};

// A rule: true when the value passes.
using RuleFunc = std::function<bool(const FieldView& value, std::string_view param)>;

class Validator {
 public:
  Validator() = default;

  // Adds or replaces a rule. With call_even_if_null the rule also runs on an
  // absent value; otherwise an absent value fails it. Fails for an empty or
  // reserved tag.
  Status RegisterValidation(std::string tag, RuleFunc fn, bool call_even_if_null = false);

  // Checks a record. The failed fields come back in order; an error means a
  // misuse (an unknown rule, a bad parameter, a rule on a value it cannot test).
  // A value without a descriptor has nothing to check.
  template <class T>
  Result<std::vector<FieldError>> Struct(const T& rec) const;

  // Runs one rule on a value.
  Result<bool> Check(const Rule& rule, const FieldView& value) const;
  bool RunsOnAbsent(std::string_view tag) const;

 private:
  struct Custom {
    RuleFunc fn;
    bool call_even_if_null = false;
  };
  std::map<std::string, Custom, std::less<>> custom_;
};

// A transformation of a text.
using ModFunc = std::function<void(std::string& value, std::string_view param)>;

class Sanitizer {
 public:
  // With the standard transformations: trim, ltrim, rtrim (white space, as in
  // Unicode), lcase, ucase (Unicode letters; invalid UTF-8 becomes U+FFFD).
  Sanitizer();

  void Register(std::string tag, ModFunc fn);

  // Applies the record's transformations to its texts (others are left as
  // they are). An unknown transformation is an error.
  template <class T>
  Status Struct(T& rec) const;

  Status Apply(const Rule& rule, std::string& value) const;
  bool Known(std::string_view tag) const;

 private:
  std::map<std::string, ModFunc, std::less<>> mods_;
};

// The validator of the HTTP services: the field names above and the rules
// "username-custom" (^[a-zA-Z0-9._]+$) and "password-custom"
// (^[a-zA-Z0-9!$#%@]+$), neither of which runs on absent values.
Result<Validator> NewRestValidator();

// Failed fields as the error details: the path with positions written as
// ".0" instead of "[0]", the failed rule and its parameter.
std::vector<server_errors::ValidationErrorField> ParseValidationError(
    const std::vector<FieldError>& errors);

// The "validation error" service error over failed fields, keyed by path (a
// later field with the same path replaces an earlier one).
tools::Error ValidationFailed(const std::vector<FieldError>& errors);

// Sanitises the record; a failure is a "bad request" service error whose
// message is the failure's text.
template <class T>
Status Sanitize(const Sanitizer& sanitizer, const Context& ctx, T& rec);

// Validates the record; failed fields give the "validation error" service
// error, any other failure a "bad request" one with message "validation error".
template <class T>
Status Validate(const Validator& validator, const Context& ctx, const T& rec);

// ---- implementation ---------------------------------------------------------

namespace detail {

using tools::IsOptional;
using tools::IsStringMap;
using tools::IsVector;

template <class M>
FieldView View(const M& v) {
  FieldView view;
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    view.kind = FieldView::Kind::kString;
    view.text = v;
  } else if constexpr (std::is_same_v<M, bool>) {
    view.kind = FieldView::Kind::kBool;
    view.b = v;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    view.kind = FieldView::Kind::kInt;
    view.i = v;
  } else if constexpr (std::is_integral_v<M>) {
    view.kind = FieldView::Kind::kUint;
    view.u = v;
  } else if constexpr (std::is_floating_point_v<M>) {
    view.kind = FieldView::Kind::kFloat;
    view.f = v;
  } else if constexpr (IsVector<M>::value) {
    view.kind = FieldView::Kind::kList;
    view.len = v.size();
  } else if constexpr (IsStringMap<M>::value) {
    view.kind = FieldView::Kind::kMap;
    view.len = v.size();
  }
  return view;
}

Error RuleError(const Error& cause, const std::string& ns);
Error DiveError(const std::string& ns);

template <class T>
Status CheckRecord(const Validator& v, const T& rec, const std::string& prefix,
                   std::vector<FieldError>& out);

template <class M>
Status CheckValue(const Validator& v, const M& value, const std::string& ns,
                  const std::string& name, std::span<const Rule> rules,
                  std::vector<FieldError>& out) {
  if constexpr (IsOptional<M>::value) {
    if (value) {
      // A value that is there passes required and is never left out by
      // omitempty, even a zero one or an empty list (rules after a dive concern
      // the elements and stay as they are).
      std::vector<Rule> present;
      bool dived = false;
      for (const Rule& r : rules) {
        dived = dived || r.tag == "dive";
        if (dived || (r.tag != "omitempty" && r.tag != "required")) present.push_back(r);
      }
      return CheckValue(v, *value, ns, name, std::span<const Rule>(present), out);
    }
    // An absent list or map is an empty one (required fails, dive finds nothing).
    if constexpr (IsVector<typename M::value_type>::value ||
                  IsStringMap<typename M::value_type>::value) {
      return CheckValue(v, typename M::value_type{}, ns, name, rules, out);
    }
    if (rules.empty() || rules.front().tag == "omitempty") return {};
    const Rule& first = rules.front();
    if (v.RunsOnAbsent(first.tag)) {
      FieldView absent;
      absent.kind = FieldView::Kind::kAbsent;
      auto ok = v.Check(first, absent);
      if (!ok) return std::unexpected(RuleError(ok.error(), ns));
      if (*ok) return {};
    }
    // An absent value fails its first rule.
    out.push_back(FieldError{ns, name, first.tag, first.param});
    return {};
  } else {
    for (std::size_t k = 0; k < rules.size(); ++k) {
      const Rule& r = rules[k];
      if (r.tag == "dive") {
        if constexpr (IsVector<M>::value) {
          for (std::size_t i = 0; i < value.size(); ++i) {
            std::string elem = ns + "[" + std::to_string(i) + "]";
            auto st = CheckValue(v, value[i], elem, name + "[" + std::to_string(i) + "]",
                                 rules.subspan(k + 1), out);
            if (!st) return st;
          }
          return {};
        } else if constexpr (IsStringMap<M>::value) {
          for (const auto& [key, item] : value) {
            auto st = CheckValue(v, item, ns + "[" + key + "]", name + "[" + key + "]",
                                 rules.subspan(k + 1), out);
            if (!st) return st;
          }
          return {};
        } else {
          return std::unexpected(DiveError(ns));
        }
      }
      // A nested record is checked by its own fields, not by rules on it.
      if constexpr (Described<M>) {
        continue;
      } else {
        FieldView view = View(value);
        if (r.tag == "omitempty") {
          if (view.IsZero()) return {};
          continue;
        }
        auto ok = v.Check(r, view);
        if (!ok) return std::unexpected(RuleError(ok.error(), ns));
        if (!*ok) {
          out.push_back(FieldError{ns, name, r.tag, r.param});
          return {};
        }
      }
    }
    if constexpr (Described<M>) return CheckRecord(v, value, ns + ".", out);
    return {};
  }
}

template <class T>
Status CheckRecord(const Validator& v, const T& rec, const std::string& prefix,
                   std::vector<FieldError>& out) {
  Status st;
  auto one = [&](const auto& f) {
    if (!st || f.tags.binding == "-") return;
    std::vector<Rule> rules = ParseRules(f.tags.binding);
    std::string name = PathName(f.name, f.tags);
    st = CheckValue(v, rec.*(f.member), prefix + name, name, std::span<const Rule>(rules), out);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, ValidationFields(std::type_identity<T>{}));
  return st;
}

template <class T>
Status ModRecord(const Sanitizer& s, T& rec);

template <class M>
Status ModValue(const Sanitizer& s, M& value, std::span<const Rule> mods) {
  if constexpr (IsOptional<M>::value) {
    if (!value) return {};
    return ModValue(s, *value, mods);
  } else {
    for (std::size_t k = 0; k < mods.size(); ++k) {
      const Rule& r = mods[k];
      if (r.tag == "dive") {
        if constexpr (IsVector<M>::value) {
          for (auto& item : value) {
            auto st = ModValue(s, item, mods.subspan(k + 1));
            if (!st) return st;
          }
        } else if constexpr (IsStringMap<M>::value) {
          for (auto& [key, item] : value) {
            auto st = ModValue(s, item, mods.subspan(k + 1));
            if (!st) return st;
          }
        }
        return {};
      }
      if constexpr (std::is_same_v<M, std::string>) {
        auto st = s.Apply(r, value);
        if (!st) return st;
      } else if (!s.Known(r.tag)) {
        return Fail("sanitizer: unknown transformation \"" + r.tag + "\"");
      }
    }
    if constexpr (Described<M>) return ModRecord(s, value);
    return {};
  }
}

template <class T>
Status ModRecord(const Sanitizer& s, T& rec) {
  Status st;
  auto one = [&](const auto& f) {
    if (!st || f.tags.mod == "-") return;
    std::vector<Rule> mods = ParseRules(f.tags.mod);
    st = ModValue(s, rec.*(f.member), std::span<const Rule>(mods));
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, ValidationFields(std::type_identity<T>{}));
  return st;
}

}  // namespace detail

template <class T>
Result<std::vector<FieldError>> Validator::Struct(const T& rec) const {
  std::vector<FieldError> out;
  if constexpr (Described<T>) {
    auto st = detail::CheckRecord(*this, rec, "", out);
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

template <class T>
Status Sanitizer::Struct(T& rec) const {
  if constexpr (Described<T>) return detail::ModRecord(*this, rec);
  return {};
}

template <class T>
Status Sanitize(const Sanitizer& sanitizer, const Context& /*ctx*/, T& rec) {
  auto st = sanitizer.Struct(rec);
  if (!st) return Fail(server_errors::BadRequest(st.error().Text(), st.error()));
  return {};
}

template <class T>
Status Validate(const Validator& validator, const Context& /*ctx*/, const T& rec) {
  auto errors = validator.Struct(rec);
  if (!errors) return Fail(server_errors::BadRequest("validation error", errors.error()));
  if (errors->empty()) return {};
  return Fail(ValidationFailed(*errors));
}

}  // namespace tools::validator
