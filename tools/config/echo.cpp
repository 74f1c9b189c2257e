// The echo of the effective configuration: secrets masked, then written as
// environment lines, YAML or JSON.

#include "tools/config/echo.hpp"

#include <fmt/format.h>

#include <cctype>
#include <deque>

#include "tools/config/key_case.hpp"
#include "tools/core/json.hpp"

namespace tools {
namespace config {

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

void RenderYAMLMap(const Map& m, int depth, std::string& out) {
  for (const auto& [k, node] : m) {
    out.append(static_cast<std::size_t>(depth * 2), ' ');
    out += YAMLText(k);
    out += ':';
    if (const auto* sub = std::get_if<Map>(&node.value)) {
      if (sub->empty()) {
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
