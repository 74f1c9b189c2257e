#include "tools/middleware/mask.hpp"

#include "tools/core/ascii.hpp"
#include "tools/core/query_escape.hpp"

namespace tools::middleware {
namespace {

bool IsSecretName(std::string_view name) {
  return name == "password" || name == "token";
}

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// End of the JSON string whose opening quote is at i (index after the closing
// quote, or the text's size when it is cut off).
std::size_t StringEnd(std::string_view t, std::size_t i) {
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\\') {
      ++j;
    } else if (t[j] == '"') {
      return j + 1;
    }
  }
  return t.size();
}

// End of the JSON value starting at i.
std::size_t ValueEnd(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return StringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (std::size_t j = i; j < t.size(); ++j) {
      char c = t[j];
      if (c == '"') {
        j = StringEnd(t, j) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return t.size();
  }
  std::size_t j = i;
  while (j < t.size() && t[j] != ',' && t[j] != '}' && t[j] != ']' && !IsJsonSpace(t[j])) ++j;
  return j;
}

// The text of a JSON string's content with the simple escapes undone (enough
// to recognise a member name written with escapes).
std::string JsonUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char e = s[++i];
    if (e == 'u' && i + 4 < s.size()) {
      int v = 0;
      bool ok = true;
      for (int k = 1; k <= 4; ++k) {
        int h = HexDigit(s[i + k]);
        if (h < 0) ok = false;
        v = v * 16 + (h < 0 ? 0 : h);
      }
      if (ok && v < 0x80) {
        out.push_back(static_cast<char>(v));
        i += 4;
        continue;
      }
      out.push_back('?');
      continue;
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

std::string MaskQuerySecrets(std::string_view path_and_query) {
  auto q = path_and_query.find('?');
  if (q == std::string_view::npos) return std::string(path_and_query);
  std::string out(path_and_query.substr(0, q + 1));
  std::string_view query = path_and_query.substr(q + 1);
  std::size_t pos = 0;
  while (true) {
    auto amp = query.find('&', pos);
    std::string_view item =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    // A malformed escape stays as it is.
    std::string decoded = *PercentDecode(name, true, MalformedEscape::kKeep);
    if (eq != std::string_view::npos &&
        (EqualFold(decoded, "password") || EqualFold(decoded, "token"))) {
      out.append(name).append("=").append(kMasked);
    } else {
      out.append(item);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

std::string MaskJsonSecrets(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '"') {
      out.push_back(t[i++]);
      continue;
    }
    std::size_t end = StringEnd(t, i);
    std::string_view token = t.substr(i, end - i);
    out.append(token);
    i = end;
    // A string followed by ':' is a member name.
    std::size_t k = i;
    while (k < t.size() && IsJsonSpace(t[k])) ++k;
    if (k >= t.size() || t[k] != ':' || token.size() < 2) continue;
    std::string name = JsonUnescape(token.substr(1, token.size() - 2));
    if (!IsSecretName(name)) continue;
    ++k;
    while (k < t.size() && IsJsonSpace(t[k])) ++k;
    out.append(t.substr(i, k - i));  // ':' and blanks as they were
    if (k >= t.size()) {
      i = k;
      continue;
    }
    out.append("\"").append(kMasked).append("\"");
    i = ValueEnd(t, k);
  }
  return out;
}

std::string MaskUrlPasswords(std::string_view t, bool cut_off) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (true) {
    auto scheme = t.find("://", i);
    if (scheme == std::string_view::npos) break;
    std::size_t start = scheme + 3;
    out.append(t.substr(i, start - i));
    std::size_t j = start;
    while (j < t.size() && t[j] != '@' && t[j] != '/' && t[j] != '?' && t[j] != '#' &&
           t[j] != ' ' && t[j] != '"')
      ++j;
    std::string_view userinfo = t.substr(start, j - start);
    auto colon = userinfo.find(':');
    bool has_user_info = j < t.size() && t[j] == '@';
    bool reaches_cut = cut_off && j == t.size();
    if ((has_user_info || reaches_cut) && colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon + 1)).append(kMasked);
    } else {
      out.append(userinfo);
    }
    i = j;
  }
  out.append(t.substr(i));
  return out;
}

std::string MaskSecrets(std::string_view text, bool cut_off) {
  return MaskUrlPasswords(MaskJsonSecrets(text), cut_off);
}

}  // namespace tools::middleware
