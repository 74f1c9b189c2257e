/*
 * Loads a program's settings record and renders it back out. InitErased turns the record's current
 * values into a lower-cased JSON object, the file layer, and merges a JSON file over it.
 * LayerLookup then answers each member's key path from the environment first and the layer second,
 * and the ConvertTo/ConvertSigned/ConvertUnsigned functions turn each found value into the
 * member's kind. The single process-wide Reader is reset at the start of every Init. Marshal later
 * rebuilds a key tree from the record, masks secrets, and renders it as environment lines, YAML or
 * JSON.
 */
#include "tools/config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "tools/core/context.hpp"
#include "tools/core/json.hpp"
#include "tools/logging/logger.hpp"

namespace tools {
namespace config {

namespace {

// ASCII-only case mapping that ignores the locale, so key and variable names map the same way
// everywhere.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Names a JSON kind for error messages; the default branch covers int64, uint64 and double alike.
std::string ValueKind(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "map";
    case boost::json::kind::array:
      return "list";
    case boost::json::kind::string:
      return "text";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
  }
}

std::unexpected<Error> CannotConvert(const boost::json::value& v, std::string_view kind) {
  return Fail(fmt::format("cannot convert a {} to {}", ValueKind(v), kind));
}

std::unexpected<Error> OutOfRange(std::string_view kind) {
  return Fail(fmt::format("value out of range for {}", kind));
}

// Shortest decimal text of a number without exponent, as a text member shows
// a number from the file (5672 -> "5672", 0.5 -> "0.5").
std::string ShortestFixed(double d) {
  // std::to_chars with a format but no precision gives the shortest text that reads back to the
  // same double.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// An integer in decimal with an optional sign. Overflow is reported apart
// from a malformed text so that the message says which.
enum class ParseResult { kOk, kInvalid, kRange };

// std::from_chars rejects a leading '+', so one is stripped first. For example, "+42" gives kOk
// with 42 and "+" alone is kInvalid. "99999999999999999999" is kRange because every digit was
// consumed, while "12x" is kInvalid because parsing stopped before the end.
ParseResult ParseSigned(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return ParseResult::kInvalid;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size())
    return ParseResult::kRange;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return ParseResult::kInvalid;
  return ParseResult::kOk;
}

// std::from_chars for unsigned types rejects '-', so a negative text is parsed as signed only to
// tell bad syntax apart from a negative number: "-5" gives kRange and "-x" gives kInvalid.
ParseResult ParseUnsigned(std::string_view s, std::uint64_t& out) {
  if (!s.empty() && s.front() == '-') {
    std::int64_t neg = 0;
    ParseResult r = ParseSigned(s, neg);
    return r == ParseResult::kInvalid ? r : ParseResult::kRange;
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return ParseResult::kInvalid;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size())
    return ParseResult::kRange;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return ParseResult::kInvalid;
  return ParseResult::kOk;
}

}  // namespace

// ---- conversions ------------------------------------------------------------------

Status ConvertTo(const boost::json::value& v, std::string& out) {
  // Numbers become decimal text and booleans become "1"/"0"; null, objects and arrays are refused.
  switch (v.kind()) {
    case boost::json::kind::string:
      out.assign(v.get_string().data(), v.get_string().size());
      return {};
    case boost::json::kind::int64:
      out = std::to_string(v.get_int64());
      return {};
    case boost::json::kind::uint64:
      out = std::to_string(v.get_uint64());
      return {};
    case boost::json::kind::double_:
      out = ShortestFixed(v.get_double());
      return {};
    case boost::json::kind::bool_:
      // Booleans render as "1"/"0", which the bool conversion below reads back as true/false.
      out = v.get_bool() ? "1" : "0";
      return {};
    default:
      return CannotConvert(v, "string");
  }
}

// Only real booleans and the listed spellings are accepted. Environment values always arrive as
// text, so APP_DEBUG=yes fails with "text is not a boolean", and a number such as 1 from the file
// fails as "cannot convert a number to bool".
Status ConvertTo(const boost::json::value& v, bool& out) {
  if (v.is_bool()) {
    out = v.get_bool();
    return {};
  }
  if (v.is_string()) {
    std::string_view s(v.get_string().data(), v.get_string().size());
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      out = true;
      return {};
    }
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
        s == "False") {
      out = false;
      return {};
    }
    return Fail("text is not a boolean");
  }
  return CannotConvert(v, "bool");
}

// Every input kind is first brought to an int64 and then checked against the caller's [min, max].
// This lets narrower member types share one routine.
Status ConvertSigned(const boost::json::value& v, std::int64_t min, std::int64_t max,
                     std::int64_t& out, std::string_view kind) {
  std::int64_t x = 0;
  switch (v.kind()) {
    case boost::json::kind::int64:
      x = v.get_int64();
      break;
    case boost::json::kind::uint64:
      // Compared before the cast so that values above INT64_MAX cannot wrap into negatives.
      if (v.get_uint64() > static_cast<std::uint64_t>(max)) return OutOfRange(kind);
      x = static_cast<std::int64_t>(v.get_uint64());
      break;
    case boost::json::kind::double_: {
      // Truncation is toward zero: 3.9 gives 3 and -3.9 gives -3.
      double t = std::trunc(v.get_double());
      // 2^63 is exactly representable and does not fit, so the upper bound is exclusive. NaN fails
      // both comparisons and lands here as out of range.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return OutOfRange(kind);
      x = static_cast<std::int64_t>(t);
      break;
    }
    case boost::json::kind::string: {
      std::string_view s(v.get_string().data(), v.get_string().size());
      // Because x stays 0, an empty text still meets the final range check and is refused when min
      // is above 0.
      if (s.empty()) break;  // the empty text reads as 0
      switch (ParseSigned(s, x)) {
        case ParseResult::kOk:
          break;
        case ParseResult::kRange:
          return OutOfRange(kind);
        case ParseResult::kInvalid:
          return Fail(fmt::format("text is not an integer ({})", kind));
      }
      break;
    }
    default:
      return CannotConvert(v, kind);
  }
  if (x < min || x > max) return OutOfRange(kind);
  out = x;
  return {};
}

// Works like ConvertSigned, but the shared check is only against max.
Status ConvertUnsigned(const boost::json::value& v, std::uint64_t max, std::uint64_t& out,
                       std::string_view kind) {
  std::uint64_t x = 0;
  switch (v.kind()) {
    case boost::json::kind::int64:
      if (v.get_int64() < 0) return OutOfRange(kind);
      x = static_cast<std::uint64_t>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      x = v.get_uint64();
      break;
    case boost::json::kind::double_: {
      double t = std::trunc(v.get_double());
      // -0.5 truncates to -0.0, which passes t >= 0 and yields 0. 2^64 is excluded because it does
      // not fit.
      if (!(t >= 0 && t < 18446744073709551616.0)) return OutOfRange(kind);
      x = static_cast<std::uint64_t>(t);
      break;
    }
    case boost::json::kind::string: {
      std::string_view s(v.get_string().data(), v.get_string().size());
      if (s.empty()) break;
      switch (ParseUnsigned(s, x)) {
        case ParseResult::kOk:
          break;
        case ParseResult::kRange:
          return OutOfRange(kind);
        case ParseResult::kInvalid:
          return Fail(fmt::format("text is not an integer ({})", kind));
      }
      break;
    }
    default:
      return CannotConvert(v, kind);
  }
  if (x > max) return OutOfRange(kind);
  out = x;
  return {};
}

// A linear scan with json::KeyEquals against keys already added. BuildTree calls it before each
// insert, so a later member whose key matches an earlier one fails the whole tree.
Status CheckKey(const Map& m, std::string_view key) {
  for (const auto& [k, v] : m) {
    if (json::KeyEquals(k, key)) return Fail(fmt::format("duplicate configuration key {}", key));
  }
  return {};
}

// ---- the reader ---------------------------------------------------------------

namespace {

// The process-wide configuration reader: the file named last, the prefix and
// the file layer (defaults with the file merged over them), keys in lower case.
struct Reader {
  // When this is empty, MergeInConfig fails and only the defaults and the environment apply.
  std::string config_file;
  // When empty, variable names carry no prefix (see EnvName).
  std::string env_prefix;
  // Keys are lower case at every level, which is why LayerLookup lowers each path segment before
  // searching.
  boost::json::object layer;
};

// A function-local static created on first use; every InitErased overwrites it wholesale.
Reader& ProcessReader() {
  static Reader reader;
  return reader;
}

// Only objects are walked; arrays and their contents are copied unchanged. If two keys differ only
// in case, the one met later overwrites the earlier.
boost::json::value Lowered(const boost::json::value& v) {
  if (!v.is_object()) return v;
  boost::json::object out;
  for (const auto& kv : v.get_object())
    out[ToLower(std::string_view(kv.key().data(), kv.key().size()))] = Lowered(kv.value());
  return out;
}

// Map keys are lowered here; strings, integers and booleans become the matching JSON scalars.
boost::json::value ToJson(const Node& n) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Map>) {
          boost::json::object o;
          for (const auto& [k, child] : x) o[ToLower(k)] = ToJson(child);
          return o;
        } else if constexpr (std::is_same_v<X, std::string>) {
          return boost::json::value(boost::json::string(x));
        } else {
          return boost::json::value(x);
        }
      },
      n.value);
}

// Merges src (keys already lower case) over dst: maps merge key by key, a
// non-map never replaces a map, anything else replaces what was there.
void Merge(boost::json::object& dst, const boost::json::object& src) {
  for (const auto& kv : src) {
    auto it = dst.find(kv.key());
    // An existing object is never replaced by a scalar, so a file entry "server": 5 (or null)
    // leaves the default subtree intact.
    if (it != dst.end() && it->value().is_object()) {
      if (kv.value().is_object()) Merge(it->value().get_object(), kv.value().get_object());
      continue;
    }
    // Anything else replaces the old value, including null. LayerLookup treats null as absent, so
    // the member then keeps its default.
    dst[kv.key()] = kv.value();
  }
}

// The text after the last "." of the file name; none when the name has no ".".
std::optional<std::string> ConfigType(const std::string& path) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // A dot inside a directory name does not count: "/etc/app.d/config" has no type.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string ext = path.substr(dot + 1);
  // "config." yields ".", which then fails as an unsupported type.
  if (ext.empty()) return ".";
  return ext;
}

Status MergeInConfig(Reader& r) {
  if (r.config_file.empty()) return Fail("no configuration file given");
  auto type = ConfigType(r.config_file);
  if (!type) return Fail(fmt::format("configuration type of {} is unknown", r.config_file));
  // The comparison is exact, so "settings.JSON" is refused.
  if (*type != "json") return Fail(fmt::format("unsupported configuration type \"{}\"", *type));
  // Plain system calls: a stream reports neither a failed read nor its
  // reason (errno is stale by then, changed by the allocations in between).
  const int fd = ::open(r.config_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail(fmt::format("open {}: {}", r.config_file, std::strerror(err)));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", r.config_file, std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error().Wrap(fmt::format("parse {}", r.config_file)));
  // Merge needs an object at the top; a file holding an array or scalar is refused.
  if (!parsed->is_object())
    return Fail(fmt::format("{} does not hold a JSON object", r.config_file));
  // The file's keys are lowered first so they meet the lower-cased defaults.
  Merge(r.layer, Lowered(*parsed).get_object());
  return {};
}

class LayerLookup final : public Lookup {
 public:
  explicit LayerLookup(const Reader& r) : r_(r) {}

  // An environment variable that is set wins outright and reaches the converters as text; only
  // otherwise is the file layer searched.
  const boost::json::value* Find(const std::vector<std::string_view>& path,
                                 boost::json::value& scratch) const override {
    std::string name = EnvName(r_.env_prefix, path);
    if (const char* env = std::getenv(name.c_str())) {
      // Set but empty counts as set.
      scratch = boost::json::string(env);
      return &scratch;
    }
    // Walks the lowered path through nested objects. A missing key, a null leaf, or a non-object
    // in the middle of the path all count as no value, and the member keeps what it has.
    const boost::json::object* obj = &r_.layer;
    for (std::size_t i = 0; i < path.size(); ++i) {
      auto it = obj->find(ToLower(path[i]));
      if (it == obj->end()) return nullptr;
      if (i + 1 == path.size()) return it->value().is_null() ? nullptr : &it->value();
      if (!it->value().is_object()) return nullptr;
      obj = &it->value().get_object();
    }
    // Reached only for an empty path.
    return nullptr;
  }

 private:
  // Reads the process reader as it is when Find is called; nothing is copied.
  const Reader& r_;
};

}  // namespace

// With prefix "app" and path {"http","port"} the result is "APP_HTTP_PORT". Dots anywhere turn
// into underscores, so prefix "my.app" gives "MY_APP_HTTP_PORT".
std::string EnvName(std::string_view env_prefix, const std::vector<std::string_view>& path) {
  std::string name;
  if (!env_prefix.empty()) {
    name.append(env_prefix);
    name += '_';
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) name += '_';
    name.append(path[i]);
  }
  for (char& c : name) c = c == '.' ? '_' : Upper(c);
  return name;
}

void InitErased(const std::string& path, const std::string& env_prefix,
                const std::function<Status(Map&)>& tree,
                const std::function<void(const Lookup&, std::vector<std::string>&)>& fill) {
  // The record's current values are the defaults; a duplicate key stops the program before
  // anything is read.
  Map defaults;
  if (auto st = tree(defaults); !st) Fatal(st.error().Text());

  // Each Init starts the reader afresh so that nothing from an earlier load
  // leaks into this one.
  Reader& r = ProcessReader();
  r = Reader{};
  if (!path.empty()) r.config_file = path;
  if (!env_prefix.empty()) r.env_prefix = env_prefix;
  // ToJson of a Map always returns an object, so the layer starts as the lower-cased defaults.
  r.layer = ToJson(Node{std::move(defaults)}).get_object();

  const Context bg = Context::Background();
  // A missing, unreadable or malformed file, or an empty path, is only logged; loading goes on
  // with the defaults and the environment.
  if (auto st = MergeInConfig(r); !st) {
    logging::StdLog().ErrorfWithCtx(bg, "tools ConfigEmbedding Init MergeInConfig failed: {}",
                                    st.error());
  }

  std::vector<std::string> errors;
  // The LayerLookup temporary lives until fill returns. Every conversion failure is collected, so
  // one run reports all bad keys.
  fill(LayerLookup(r), errors);
  if (!errors.empty()) {
    // All collected messages go into one fatal text, joined with "; ".
    Fatal(fmt::format("tools ConfigEmbedding Init Unmarshal failed: {}", fmt::join(errors, "; ")));
  }
  // Logged even when the file could not be merged.
  logging::StdLog().InfofWithCtx(bg, "Using config file: {}", path);
}

// ---- masking ---------------------------------------------------------------------

std::string MaskURLPassword(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep + 3;
    std::size_t end = text.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) {
        out.append(text.substr(pos, start + colon + 1 - pos));
        out.append("***");
        // Resuming at '@' leaves the host to be copied by a later pass or by the final append.
        pos = start + at;
        continue;
      }
    }
    out.append(text.substr(pos, end - pos));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Keys exactly "password" or "token" (any case) become "***" whatever their kind, even a map.
// Other keys, such as "db_password", are not masked by name; their texts only get URL masking, and
// numbers and booleans stay as they are.
void MaskSecrets(Map& tree) {
  for (auto& [key, node] : tree) {
    std::string k = ToLower(key);
    if (k == "password" || k == "token") {
      node.value = std::string("***");
    } else if (auto* m = std::get_if<Map>(&node.value)) {
      MaskSecrets(*m);
    } else if (auto* s = std::get_if<std::string>(&node.value)) {
      *s = MaskURLPassword(*s);
    }
  }
}

// ---- rendering ----------------------------------------------------------------------

namespace {

// Maps render as empty text; the renderers below never pass a map here.
std::string PlainText(const Node& n) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>)
          return x;
        else if constexpr (std::is_same_v<X, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<X, Map>)
          return "";
        else
          return std::to_string(x);
      },
      n.value);
}

// Keys are written as stored in the tree, not lowered; int64 goes through Int and uint64 through
// Uint.
void EncodeJSON(json::Writer& w, const Node& n) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Map>) {
          w.BeginObject();
          for (const auto& [k, child] : x) {
            w.Key(k);
            EncodeJSON(w, child);
          }
          w.EndObject();
        } else if constexpr (std::is_same_v<X, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<X, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          w.Int(x);
        } else {
          w.Uint(x);
        }
      },
      n.value);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Integer syntax with an optional sign and a 0x/0o/0b prefix (a leading 0
// alone reads as octal, which is still a number).
bool LooksInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto all = [](std::string_view d, auto pred) {
    if (d.empty()) return false;
    for (char c : d)
      if (!pred(c)) return false;
    return true;
  };
  // The prefix is recognised only with at least one digit after it: "0x1F" and "-0o17" pass, "0x"
  // falls through to the decimal check and fails, and "0b102" fails.
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    std::string_view d = s.substr(2);
    if (p == 'x' || p == 'X')
      return all(d, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (p == 'o' || p == 'O') return all(d, [](char c) { return c >= '0' && c <= '7'; });
    if (p == 'b' || p == 'B') return all(d, [](char c) { return c == '0' || c == '1'; });
  }
  return all(s, IsDigit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksFloat(std::string_view s) {
  // "1." and ".5" pass; ".", "e5" and "1e" fail.
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && IsDigit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    std::size_t frac = 0;
    while (i < n && IsDigit(s[i])) ++i, ++frac;
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < n && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == n;
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?  (sexagesimal numbers of YAML 1.1)
bool LooksBase60(std::string_view s) {
  // "1:30" and "190:20:30.15" pass, while "1:60" fails because a two-digit group must start with
  // 0–5. Groups stop after two digits, so "1:234" fails on the leftover "4".
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= n || !IsDigit(s[i])) return false;
  while (i < n && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < n && s[i] == ':') {
    ++i;
    std::size_t d = 0;
    while (i < n && IsDigit(s[i]) && d < 2) ++i, ++d;
    if (d == 0 || (d == 2 && s[i - 2] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == n;
}

// YYYY-M-D, optionally followed by a time.
bool LooksTimestamp(std::string_view s) {
  // Only the shape is checked: four digits, then two dash-separated groups of one or two digits,
  // then the end or a T, t or space. Nothing after that separator is examined.
  std::size_t i = 0, n = s.size();
  for (int k = 0; k < 4; ++k, ++i)
    if (i >= n || !IsDigit(s[i])) return false;
  for (int part = 0; part < 2; ++part) {
    if (i >= n || s[i] != '-') return false;
    ++i;
    std::size_t d = 0;
    while (i < n && IsDigit(s[i]) && d < 2) ++i, ++d;
    if (d == 0) return false;
  }
  return i == n || s[i] == 'T' || s[i] == 't' || s[i] == ' ';
}

// Whether a plain scalar with this text would be read back as something other
// than a text.
bool ReadsAsOtherKind(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "",      "~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false", "False",
      "FALSE", "y",     "Y",     "yes",   "Yes",   "YES",   "n",    "N",    "no",    "No",
      "NO",    "on",    "On",    "ON",    "off",   "Off",   "OFF",  ".inf", ".Inf",  ".INF",
      "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (std::string_view w : kWords)
    if (s == w) return true;
  // Underscores are dropped before the number checks, so "1_000" counts as an integer. The base-60
  // and timestamp checks use the original text.
  std::string plain;
  for (char c : s)
    if (c != '_') plain += c;
  if (LooksInteger(plain) || LooksFloat(plain)) return true;
  return LooksBase60(s) || LooksTimestamp(s);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

// Whether the text can stand as a plain scalar of a block mapping.
bool PlainAllowed(std::string_view s) {
  // For example, "a: b" and "x #y" fail here and end up single-quoted.
  if (s.empty() || IsSpace(s.front()) || IsSpace(s.back())) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    bool followed_by_space = i + 1 == s.size() || IsSpace(s[i + 1]);
    if (i == 0) {
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(static_cast<char>(c)) !=
          std::string_view::npos)
        return false;
      if ((c == '-' || c == '?' || c == ':') && followed_by_space) return false;
    } else {
      if (c == ':' && followed_by_space) return false;
      if (c == '#' && IsSpace(s[i - 1])) return false;
    }
  }
  return true;
}

// Bytes of 0x80 and above are copied unchanged; other control bytes become \xHH.
std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\x{:02X}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

// The order matters. Control characters other than tab need double quotes, because single quotes
// cannot escape them. Texts that would read back as null, a boolean or a number are double-quoted
// so they stay texts. Plain form is tried next, and single quotes with doubled apostrophes come
// last: "it's: x" becomes 'it''s: x'.
std::string YAMLText(std::string_view s) {
  bool control = false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) control = true;
  }
  if (control || ReadsAsOtherKind(s)) return DoubleQuoted(s);
  if (PlainAllowed(s)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Two spaces of indent per depth; keys pass through YAMLText like values.
void RenderYAMLMap(const Map& m, int depth, std::string& out) {
  for (const auto& [k, node] : m) {
    out.append(static_cast<std::size_t>(depth * 2), ' ');
    out += YAMLText(k);
    out += ':';
    if (const auto* sub = std::get_if<Map>(&node.value)) {
      if (sub->empty()) {
        // An empty map is written as {} on the same line, because a bare "key:" would read back as
        // null.
        out += " {}\n";
      } else {
        out += '\n';
        RenderYAMLMap(*sub, depth + 1, out);
      }
    } else if (const auto* s = std::get_if<std::string>(&node.value)) {
      out += ' ';
      out += YAMLText(*s);
      out += '\n';
    } else {
      out += ' ';
      out += PlainText(node);
      out += '\n';
    }
  }
}

}  // namespace

// Breadth-first through a deque, so all top-level leaves print before nested ones. With prefix
// "app" and {http:{port:80}, name:"x"}, "APP_NAME=x" comes before "APP_HTTP_PORT=80". Values are
// unquoted, and empty maps such as "ConfigEmbedding" print nothing.
std::string RenderEnv(const Map& tree, std::string_view env_prefix) {
  std::string prefix;
  for (char c : env_prefix) prefix += Upper(c);
  struct KeyValue {
    std::string key;
    const Node* value;
  };
  std::deque<KeyValue> queue;
  for (const auto& [k, v] : tree) queue.push_back({k, &v});
  std::string out;
  while (!queue.empty()) {
    KeyValue kv = std::move(queue.front());
    queue.pop_front();
    if (const auto* m = std::get_if<Map>(&kv.value->value)) {
      for (const auto& [k, v] : *m) queue.push_back({fmt::format("{}_{}", kv.key, k), &v});
      continue;
    }
    std::string key;
    for (char c : kv.key) key += Upper(c);
    out += fmt::format("{}_{}={}\n", prefix, key, PlainText(*kv.value));
  }
  return out;
}

std::string RenderYAML(const Map& tree) {
  std::string out;
  // An empty tree would otherwise produce no text at all.
  if (tree.empty()) return "{}\n";
  RenderYAMLMap(tree, 0, out);
  return out;
}

std::string RenderJSON(const Map& tree) {
  std::string out;
  json::Writer w(out, 4);
  EncodeJSON(w, Node{tree});
  return out;
}

}  // namespace config

// tree_ is empty until Init has run. Once set, it rebuilds the tree from the record's current
// values, so later changes to the record show up. Masking works on that copy, and the format names
// must match exactly in lower case.
std::string ConfigEmbedding::Marshal(std::string_view format) const {
  constexpr std::string_view kDecodeError = "error while decode config struct";
  if (!tree_) return std::string(kDecodeError);
  config::Map tree;
  if (!tree_(tree)) return std::string(kDecodeError);
  config::MaskSecrets(tree);
  if (format == "env") return config::RenderEnv(tree, envPrefix_);
  if (format == "yaml") return config::RenderYAML(tree);
  return config::RenderJSON(tree);
}

}  // namespace tools
