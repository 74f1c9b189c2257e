/*
 * Checks and rewrites field values against tag-style rule strings such as "required,min=3".
 * ParseRules splits a rule string into tag and parameter pairs. Validator::Check runs one pair
 * against a FieldView, trying registered custom functions before the built-in comparisons, and
 * Sanitizer::Apply runs one pair as an in-place text transformation. Character counts and the text
 * sanitizers share a small UTF-8 decoder that reads each malformed byte as one U+FFFD character.
 * NewRestValidator adds two regex rules, and ParseValidationError and ValidationFailed turn
 * collected FieldErrors into the server's validation error with dotted paths.
 */
#include "tools/validator/validator.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <regex>
#include <utility>

#include "tools/core/json.hpp"

namespace tools::validator {

namespace {

// ---- UTF-8 ----------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

// A UTF-8 continuation byte has the bit pattern 10xxxxxx.
bool Cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Decodes one character at i; an invalid byte reads as U+FFFD of width 1.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t n = s.size();
  if (c < 0x80) return {c, 1};
  // Bytes 0x80 to 0xC1 are stray continuation bytes or leads of overlong two-byte forms.
  if (c < 0xC2) return {kReplacement, 1};
  // Example: "é" is C3 A9, which gives (0x03 << 6) | 0x29 = 0xE9 with width 2.
  if (c < 0xE0) {
    if (i + 1 < n && Cont(at(i + 1)))
      return {static_cast<char32_t>(((c & 0x1F) << 6) | (at(i + 1) & 0x3F)), 2};
    return {kReplacement, 1};
  }
  if (c < 0xF0) {
    // After E0 the second byte must be at least A0, which rejects overlong forms. After ED it must
    // be at most 9F, which rejects the surrogates U+D800 to U+DFFF.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (i + 2 < n && at(i + 1) >= lo && at(i + 1) <= hi && Cont(at(i + 2))) {
      return {static_cast<char32_t>(((c & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) |
                                    (at(i + 2) & 0x3F)),
              3};
    }
    return {kReplacement, 1};
  }
  if (c < 0xF5) {
    // After F0 the second byte must be at least 90, which rejects overlong forms. After F4 it must
    // be at most 8F, which keeps the result at or below U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (i + 3 < n && at(i + 1) >= lo && at(i + 1) <= hi && Cont(at(i + 2)) && Cont(at(i + 3))) {
      return {static_cast<char32_t>(((c & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) |
                                    ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F)),
              4};
    }
  }
  // Reached for leads F5 and above and for four-byte sequences that are cut short or malformed.
  return {kReplacement, 1};
}

// Encodes a code point as one to four UTF-8 bytes, choosing the length from the value's magnitude.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Counts characters, not bytes: "é" counts 1, and so does a lone invalid byte, because it decodes
// with width 1.
std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++count;
  return count;
}

// White space as Unicode defines it.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the typographic spaces.
      return r >= 0x2000 && r <= 0x200A;
  }
}

void TrimLeft(std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s, i);
    // A replacement read from a bad byte is not white space.
    if (!IsSpace(r)) break;
    i += w;
  }
  s.erase(0, i);
}

void TrimRight(std::string& s) {
  // Scans forward because characters can only be decoded from their lead byte. end marks the byte
  // after the last non-space character, so a string of only spaces is erased entirely.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    i += w;
    if (!IsSpace(r)) end = i;
  }
  s.erase(end);
}

// Simple Unicode case mapping through the C.UTF-8 locale's tables; ASCII only
// when that locale is missing.
locale_t CaseLocale() {
  // Created once, on the first call, and kept for the life of the process. If newlocale fails it
  // returns (locale_t)0, which MapCase treats as having no tables.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Rebuilds the text one character at a time. Invalid bytes decode to U+FFFD and are written back
// as its three-byte encoding, so the result can be longer than the input.
template <bool Upper>
void MapCase(std::string& s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = CaseLocale();
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    i += w;
    char32_t m = r;
    // ASCII is mapped directly, so it changes case even when the locale is missing.
    if (r < 0x80) {
      if constexpr (Upper) {
        if (r >= 'a' && r <= 'z') m = r - 'a' + 'A';
      } else {
        if (r >= 'A' && r <= 'Z') m = r - 'A' + 'a';
      }
    } else if (loc != static_cast<locale_t>(0)) {
      m = static_cast<char32_t>(Upper ? towupper_l(static_cast<wint_t>(r), loc)
                                      : towlower_l(static_cast<wint_t>(r), loc));
    }
    AppendRune(out, m);
  }
  s = std::move(out);
}

// ---- rule parameters ------------------------------------------------------

Error BadParam(const Rule& rule) {
  return Error(fmt::format("bad parameter \"{}\" of rule \"{}\"", rule.param, rule.tag));
}

// The whole parameter must parse: empty text, trailing characters ("5x") and out-of-range values
// all give BadParam. std::from_chars also rejects a leading '+'.
template <class N>
Result<N> ParseNumber(const Rule& rule) {
  N v{};
  const char* b = rule.param.data();
  const char* e = b + rule.param.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::unexpected(BadParam(rule));
  return v;
}

Error CannotTest(const Rule& rule, const FieldView& v) {
  // The names are looked up by the numeric value of v.kind, so their order must follow
  // FieldView::Kind's order.
  static constexpr std::array<std::string_view, 9> kinds{
      "text", "integer", "unsigned integer", "number", "boolean",
      "list", "map",     "absent value",     "value"};
  return Error(fmt::format("rule \"{}\" cannot test a {}", rule.tag,
                           kinds[static_cast<std::size_t>(v.kind)]));
}

enum class Cmp { kEq, kNe, kGt, kGte, kLt, kLte };

template <class A>
bool Compare(A a, A b, Cmp op) {
  switch (op) {
    case Cmp::kEq:
      return a == b;
    case Cmp::kNe:
      return a != b;
    case Cmp::kGt:
      return a > b;
    case Cmp::kGte:
      return a >= b;
    case Cmp::kLt:
      return a < b;
    case Cmp::kLte:
      return a <= b;
  }
  // Reached only for a value outside the named operators.
  return false;
}

// Compares the value (its number of characters for a text, its length for a
// list or map) with the rule's parameter.
Result<bool> CompareRule(const Rule& rule, const FieldView& v, Cmp op) {
  switch (v.kind) {
    case FieldView::Kind::kString:
    case FieldView::Kind::kList:
    case FieldView::Kind::kMap: {
      // For other comparisons a text's parameter is a character count. Example: "héllo" with min=5
      // gives RuneCount 5 >= 5, which is true. Lists and maps use v.len.
      if (op == Cmp::kEq || op == Cmp::kNe) {
        // eq and ne compare a text itself, not its length.
        if (v.kind == FieldView::Kind::kString)
          return Compare<std::string_view>(v.text, rule.param, op);
      }
      auto p = ParseNumber<std::int64_t>(rule);
      if (!p) return std::unexpected(p.error());
      auto len =
          static_cast<std::int64_t>(v.kind == FieldView::Kind::kString ? RuneCount(v.text) : v.len);
      return Compare(len, *p, op);
    }
    case FieldView::Kind::kInt: {
      auto p = ParseNumber<std::int64_t>(rule);
      if (!p) return std::unexpected(p.error());
      return Compare(v.i, *p, op);
    }
    case FieldView::Kind::kUint: {
      auto p = ParseNumber<std::uint64_t>(rule);
      if (!p) return std::unexpected(p.error());
      return Compare(v.u, *p, op);
    }
    case FieldView::Kind::kFloat: {
      auto p = ParseNumber<double>(rule);
      if (!p) return std::unexpected(p.error());
      return Compare(v.f, *p, op);
    }
    // A boolean supports only eq and ne, and only with the exact parameters "true" or "false".
    case FieldView::Kind::kBool:
      if (op == Cmp::kEq || op == Cmp::kNe) {
        if (rule.param != "true" && rule.param != "false") return std::unexpected(BadParam(rule));
        return Compare(v.b, rule.param == "true", op);
      }
      return std::unexpected(CannotTest(rule, v));
    // Absent values and kinds with no comparison come here.
    default:
      return std::unexpected(CannotTest(rule, v));
  }
}

// The parameter is a space-separated list matched against the value's printed form. An integer 5
// matches "5" but not "05", and empty items left by doubled spaces never match, so an empty text
// never passes.
Result<bool> OneOf(const Rule& rule, const FieldView& v) {
  if (v.kind != FieldView::Kind::kString && v.kind != FieldView::Kind::kInt &&
      v.kind != FieldView::Kind::kUint) {
    return std::unexpected(CannotTest(rule, v));
  }
  std::string value = v.Printed();
  std::string_view rest = rule.param;
  while (!rest.empty()) {
    std::size_t sp = rest.find(' ');
    std::string_view item = rest.substr(0, sp);
    if (!item.empty() && item == value) return true;
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return false;
}

// Tags that steer the walk itself and cannot be replaced.
bool Reserved(std::string_view tag) {
  // Tags holding ',', '=' or '|' could not be written in a rule string, because ParseRules splits
  // on the first two.
  return tag.empty() || tag == "dive" || tag == "omitempty" || tag == "required" || tag == "-" ||
         tag == "keys" || tag == "endkeys" || tag == "structonly" || tag == "nostructlevel" ||
         tag.find_first_of(",=|") != std::string_view::npos;
}

// The pattern is compiled once and shared by every copy of the returned function. regex_match must
// cover the whole printed value, and the rule's parameter is ignored.
Result<RuleFunc> RegexRule(const std::string& pattern) {
  std::shared_ptr<const std::regex> re;
  try {
    re = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return Fail(fmt::format("regexp: {}", e.what()));
  }
  return RuleFunc([re](const FieldView& v, std::string_view) {
    std::string text = v.Printed();
    return std::regex_match(text, *re);
  });
}

}  // namespace

// ---- names and rules ------------------------------------------------------

std::string FieldName(const Tags& tags) {
  // Takes the first non-empty name among the json, form and uri tags, each cut at its first comma.
  // A "-" ends the search with "", so json:"-" hides the field even if a form name exists, while
  // json:",omitempty" falls through to form.
  for (std::string_view tag : {tags.json, tags.form, tags.uri}) {
    std::string_view name = tag.substr(0, tag.find(','));
    if (name == "-") return "";
    if (!name.empty()) return std::string(name);
  }
  return "";
}

// Falls back to the declared name when the tags give none.
std::string PathName(std::string_view declared, const Tags& tags) {
  std::string name = FieldName(tags);
  return name.empty() ? std::string(declared) : name;
}

// Splits at commas and then at the first '=' of each item, so "regex=a=b" gives tag regex and
// parameter "a=b". Empty items such as the middle of "a,,b" are skipped, and spaces are kept as
// written.
std::vector<Rule> ParseRules(std::string_view rules) {
  std::vector<Rule> out;
  if (rules.empty()) return out;
  while (true) {
    std::size_t comma = rules.find(',');
    std::string_view item = rules.substr(0, comma);
    std::size_t eq = item.find('=');
    if (!item.empty()) {
      out.push_back(eq == std::string_view::npos
                        ? Rule{std::string(item), ""}
                        : Rule{std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
    }
    if (comma == std::string_view::npos) break;
    rules.remove_prefix(comma + 1);
  }
  return out;
}

std::string FieldView::Printed() const {
  switch (kind) {
    case Kind::kString:
      return std::string(text);
    case Kind::kInt:
      return std::to_string(i);
    case Kind::kUint:
      return std::to_string(u);
    case Kind::kFloat: {
      std::string out;
      // When AppendDouble reports failure, the value is named NaN, +Inf or -Inf, the infinities
      // chosen by sign.
      if (!json::AppendDouble(out, f)) out = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
      return out;
    }
    case Kind::kBool:
      return b ? "true" : "false";
    case Kind::kAbsent:
      return "<nil>";
    default:
      return "";
  }
}

bool FieldView::IsZero() const {
  switch (kind) {
    case Kind::kString:
      return text.empty();
    case Kind::kInt:
      return i == 0;
    case Kind::kUint:
      return u == 0;
    case Kind::kFloat:
      return f == 0;
    case Kind::kBool:
      return !b;
    case Kind::kList:
    case Kind::kMap:
      return len == 0;
    case Kind::kAbsent:
      return true;
    // Kinds not listed, such as kOther, never count as zero.
    default:
      return false;
  }
}

// ---- Validator --------------------------------------------------------------

Status Validator::RegisterValidation(std::string tag, RuleFunc fn, bool call_even_if_null) {
  // Reserved tags steer the walk and cannot be replaced. Built-in names such as eq are not
  // reserved, and a registration of one takes precedence, because Check looks up custom functions
  // first.
  if (Reserved(tag)) return Fail(fmt::format("validator: tag \"{}\" cannot be registered", tag));
  if (!fn) return Fail(fmt::format("validator: tag \"{}\" has no function", tag));
  // Registering a tag again replaces the earlier function.
  custom_[std::move(tag)] = Custom{std::move(fn), call_even_if_null};
  return {};
}

bool Validator::RunsOnAbsent(std::string_view tag) const {
  auto it = custom_.find(tag);
  return it != custom_.end() && it->second.call_even_if_null;
}

Result<bool> Validator::Check(const Rule& rule, const FieldView& v) const {
  // A custom function gets the value and the raw parameter and decides alone, including on absent
  // values.
  if (auto it = custom_.find(rule.tag); it != custom_.end()) return it->second.fn(v, rule.param);
  const std::string& t = rule.tag;
  // kOther values always pass required because IsZero never holds for them.
  if (t == "required") return !v.IsZero() || v.kind == FieldView::Kind::kOther;
  if (t == "eq") return CompareRule(rule, v, Cmp::kEq);
  if (t == "ne") return CompareRule(rule, v, Cmp::kNe);
  if (t == "gt") return CompareRule(rule, v, Cmp::kGt);
  if (t == "gte" || t == "min") return CompareRule(rule, v, Cmp::kGte);
  if (t == "lt") return CompareRule(rule, v, Cmp::kLt);
  if (t == "lte" || t == "max") return CompareRule(rule, v, Cmp::kLte);
  if (t == "len") {
    // len of a text, list or map is its length; of a number, the number itself.
    if (v.kind == FieldView::Kind::kString) {
      auto p = ParseNumber<std::int64_t>(rule);
      if (!p) return std::unexpected(p.error());
      // Example: "añ" with len=2 passes, because it has two characters although it is three bytes
      // long.
      return static_cast<std::int64_t>(RuneCount(v.text)) == *p;
    }
    return CompareRule(rule, v, Cmp::kEq);
  }
  if (t == "oneof") return OneOf(rule, v);
  return Fail(fmt::format("unknown rule \"{}\"", t));
}

namespace detail {

// ns is the field's path, placed before the cause's message.
Error RuleError(const Error& cause, const std::string& ns) {
  return Error(fmt::format("validator: field {}: {}", ns, cause.Text()));
}

Error DiveError(const std::string& ns) {
  return Error(
      fmt::format("validator: field {}: dive on a value that is neither a list nor a map", ns));
}

}  // namespace detail

// ---- Sanitizer --------------------------------------------------------------

Sanitizer::Sanitizer() {
  // trim is rtrim followed by ltrim.
  mods_["trim"] = [](std::string& s, std::string_view) {
    TrimRight(s);
    TrimLeft(s);
  };
  mods_["ltrim"] = [](std::string& s, std::string_view) { TrimLeft(s); };
  mods_["rtrim"] = [](std::string& s, std::string_view) { TrimRight(s); };
  mods_["lcase"] = [](std::string& s, std::string_view) { MapCase<false>(s); };
  mods_["ucase"] = [](std::string& s, std::string_view) { MapCase<true>(s); };
}

// Replaces any existing transformation of the same name, built-ins included.
void Sanitizer::Register(std::string tag, ModFunc fn) {
  mods_[std::move(tag)] = std::move(fn);
}

bool Sanitizer::Known(std::string_view tag) const {
  return mods_.find(tag) != mods_.end();
}

// The rule's parameter is passed through to the transformation unchanged.
Status Sanitizer::Apply(const Rule& rule, std::string& value) const {
  auto it = mods_.find(rule.tag);
  if (it == mods_.end())
    return Fail(fmt::format("sanitizer: unknown transformation \"{}\"", rule.tag));
  it->second(value, rule.param);
  return {};
}

// ---- the services' validator and its errors ---------------------------------

Result<Validator> NewRestValidator() {
  // Both patterns need at least one character, so an empty username or password fails. A password
  // may contain letters, digits and !$#%@ only.
  Validator v;
  auto username = RegexRule("^[a-zA-Z0-9._]+$");
  if (!username) return Fail(username.error(), "rest_service newValidator Compile username failed");
  if (auto st = v.RegisterValidation("username-custom", *username); !st) {
    return Fail(st.error(), "rest_service newValidator RegisterValidation username failed");
  }
  auto password = RegexRule("^[a-zA-Z0-9!$#%@]+$");
  if (!password) return Fail(password.error(), "rest_service newValidator Compile password failed");
  if (auto st = v.RegisterValidation("password-custom", *password); !st) {
    return Fail(st.error(), "rest_service newValidator RegisterValidation password failed");
  }
  return v;
}

std::vector<server_errors::ValidationErrorField> ParseValidationError(
    const std::vector<FieldError>& errors) {
  std::vector<server_errors::ValidationErrorField> out;
  out.reserve(errors.size());
  for (const auto& e : errors) {
    std::string path;
    path.reserve(e.Namespace.size());
    // Indexes become path segments: "Items[2].Name" becomes "Items.2.Name".
    for (char c : e.Namespace) {
      if (c == '[') {
        path += '.';
      } else if (c != ']') {
        path += c;
      }
    }
    out.push_back({std::move(path), e.Tag, e.Param});
  }
  return out;
}

tools::Error ValidationFailed(const std::vector<FieldError>& errors) {
  std::map<std::string, server_errors::ValidationErrorField> fields;
  // Entries with the same path overwrite each other, so the last one wins, and the map keeps the
  // fields sorted by path.
  for (auto& f : ParseValidationError(errors)) fields[f.Namespace] = f;
  return server_errors::Validation("validation error", fields);
}

}  // namespace tools::validator
