// Type names and value decoding. Values arrive in the server's text form; each
// column's kind is fixed once from its type identifier, then every value of the
// column goes straight into the JSON text, without an intermediate tree, a
// format string or an allocation of its own. The common forms (plain integers,
// short decimals, timestamps without a zone, texts without anything to escape)
// are copied or rearranged as they are; the rest goes the general way.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "platform/backend/extractor/questdb-extractor/internal/services/plugin-service/plugin_service.hpp"

namespace questdb_extractor::plugin_service {

std::string_view TypeName(std::uint32_t oid) {
  switch (oid) {
    case 16:
      return "bool";
    case 17:
      return "bytea";
    case 18:
      return "char";
    case 19:
      return "name";
    case 20:
      return "int8";
    case 21:
      return "int2";
    case 23:
      return "int4";
    case 25:
      return "text";
    case 26:
      return "oid";
    case 27:
      return "tid";
    case 28:
      return "xid";
    case 29:
      return "cid";
    case 114:
      return "json";
    case 142:
      return "xml";
    case 143:
      return "_xml";
    case 199:
      return "_json";
    case 600:
      return "point";
    case 601:
      return "lseg";
    case 602:
      return "path";
    case 603:
      return "box";
    case 604:
      return "polygon";
    case 628:
      return "line";
    case 650:
      return "cidr";
    case 651:
      return "_cidr";
    case 700:
      return "float4";
    case 701:
      return "float8";
    case 705:
      return "unknown";
    case 718:
      return "circle";
    case 774:
      return "macaddr8";
    case 790:
      return "money";
    case 791:
      return "_money";
    case 829:
      return "macaddr";
    case 869:
      return "inet";
    case 1000:
      return "_bool";
    case 1001:
      return "_bytea";
    case 1002:
      return "_char";
    case 1003:
      return "_name";
    case 1005:
      return "_int2";
    case 1007:
      return "_int4";
    case 1009:
      return "_text";
    case 1014:
      return "_bpchar";
    case 1015:
      return "_varchar";
    case 1016:
      return "_int8";
    case 1021:
      return "_float4";
    case 1022:
      return "_float8";
    case 1028:
      return "_oid";
    case 1033:
      return "aclitem";
    case 1040:
      return "_macaddr";
    case 1041:
      return "_inet";
    case 1042:
      return "bpchar";
    case 1043:
      return "varchar";
    case 1082:
      return "date";
    case 1083:
      return "time";
    case 1114:
      return "timestamp";
    case 1115:
      return "_timestamp";
    case 1182:
      return "_date";
    case 1183:
      return "_time";
    case 1184:
      return "timestamptz";
    case 1185:
      return "_timestamptz";
    case 1186:
      return "interval";
    case 1187:
      return "_interval";
    case 1231:
      return "_numeric";
    case 1266:
      return "timetz";
    case 1270:
      return "_timetz";
    case 1560:
      return "bit";
    case 1561:
      return "_bit";
    case 1562:
      return "varbit";
    case 1563:
      return "_varbit";
    case 1700:
      return "numeric";
    case 2249:
      return "record";
    case 2287:
      return "_record";
    case 2950:
      return "uuid";
    case 2951:
      return "_uuid";
    case 3802:
      return "jsonb";
    case 3807:
      return "_jsonb";
    case 3904:
      return "int4range";
    case 3906:
      return "numrange";
    case 3908:
      return "tsrange";
    case 3910:
      return "tstzrange";
    case 3912:
      return "daterange";
    case 3926:
      return "int8range";
    case 4072:
      return "jsonpath";
    case 4073:
      return "_jsonpath";
    default:
      return "";
  }
}

ValueKind KindOfType(std::uint32_t oid) {
  switch (oid) {
    case 20:
    case 21:
    case 23:
    case 26:
      return ValueKind::kInteger;
    case 700:
    case 701:
      return ValueKind::kFloat;
    case 16:
      return ValueKind::kBool;
    case 1114:
      return ValueKind::kTimestamp;
    case 1184:
      return ValueKind::kTimestamptz;
    case 1082:
      return ValueKind::kDate;
    case 1700:
      return ValueKind::kNumeric;
    case 114:
    case 3802:
      return ValueKind::kJson;
    case 17:
      return ValueKind::kBytea;
    default:
      return ValueKind::kText;
  }
}

namespace {

bool Digits(std::string_view s, std::size_t n, int* out) {
  if (s.size() < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Reads "YYYY-MM-DD[( |T)HH:MM:SS[.f...][Z|±HH[:MM[:SS]]]]" as seconds and
// nanoseconds since 1970-01-01 UTC. A value without a zone is taken as UTC.
// Anything else (an era suffix, infinity, years beyond four digits) is not
// read, and the caller keeps the server's text.
bool ParseTime(std::string_view s, std::int64_t* sec, std::int32_t* nsec) {
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!Digits(s, 4, &y) || s.size() < 10 || s[4] != '-' || !Digits(s.substr(5), 2, &mo) ||
      s[7] != '-' || !Digits(s.substr(8), 2, &d)) {
    return false;
  }
  s.remove_prefix(10);
  std::int64_t frac = 0;
  std::int64_t offset = 0;
  if (!s.empty()) {
    if ((s[0] != ' ' && s[0] != 'T') || s.size() < 9 || !Digits(s.substr(1), 2, &h) ||
        s[3] != ':' || !Digits(s.substr(4), 2, &mi) || s[6] != ':' ||
        !Digits(s.substr(7), 2, &se)) {
      return false;
    }
    s.remove_prefix(9);
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      int n = 0;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (n < 9) frac = frac * 10 + (s[0] - '0'), ++n;
        s.remove_prefix(1);
      }
      if (n == 0) return false;
      for (; n < 9; ++n) frac *= 10;
    }
    if (!s.empty() && s[0] == 'Z') {
      s.remove_prefix(1);
    } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      int sign = s[0] == '-' ? -1 : 1;
      int oh, om = 0, os = 0;
      if (!Digits(s.substr(1), 2, &oh)) return false;
      s.remove_prefix(3);
      if (!s.empty() && s[0] == ':') {
        if (!Digits(s.substr(1), 2, &om)) return false;
        s.remove_prefix(3);
        if (!s.empty() && s[0] == ':') {
          if (!Digits(s.substr(1), 2, &os)) return false;
          s.remove_prefix(3);
        }
      }
      offset = sign * (oh * 3600 + om * 60 + os);
    }
    if (!s.empty() || h > 24 || mi > 59 || se > 60) return false;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return false;
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  *sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  *nsec = static_cast<std::int32_t>(frac);
  return true;
}

char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Nanoseconds as ".f..." without trailing zeros; nothing for 0.
char* PutFraction(char* p, std::uint32_t nsec) {
  if (nsec == 0) return p;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 9;
  while (digits[n - 1] == '0') --n;
  *p++ = '.';
  for (int i = 0; i < n; ++i) *p++ = digits[i];
  return p;
}

// RFC 3339 in UTC with as many fraction digits as needed, quoted; false for a
// year outside 0 to 9999.
bool AppendTime(std::string& out, std::int64_t sec, std::int32_t nsec) {
  using namespace std::chrono;
  std::int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
  auto rest = static_cast<unsigned>(sec - days * 86400);
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return false;
  char buf[40];
  char* p = buf;
  *p++ = '"';
  p = Put2(p, static_cast<unsigned>(y / 100));
  p = Put2(p, static_cast<unsigned>(y % 100));
  *p++ = '-';
  p = Put2(p, static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  p = Put2(p, static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  p = Put2(p, rest / 3600);
  *p++ = ':';
  p = Put2(p, rest / 60 % 60);
  *p++ = ':';
  p = Put2(p, rest % 60);
  p = PutFraction(p, static_cast<std::uint32_t>(nsec));
  *p++ = 'Z';
  *p++ = '"';
  out.append(buf, p);
  return true;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

unsigned DaysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// The form servers send, "YYYY-MM-DD[( |T)HH:MM:SS[.f...]]" with no zone or a
// zero one, of a valid date and a time of day without a leap second: its
// RFC 3339 text is the same digits rearranged, with no arithmetic on the
// calendar. Appends the quoted text; false (nothing appended) for any other
// form, which AppendTime's general path then reads.
bool AppendPlainTime(std::string& out, std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!IsDigit(s[i])) return false;
  auto num = [&](std::size_t i) {
    return static_cast<unsigned>((s[i] - '0') * 10 + (s[i + 1] - '0'));
  };
  const unsigned y = num(0) * 100 + num(2), mo = num(5), d = num(8);
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) return false;

  char buf[48];
  char* p = buf;
  *p++ = '"';
  p = std::copy_n(s.data(), 10, p);
  if (s.size() == 10) {
    p = std::copy_n("T00:00:00Z\"", 11, p);
    out.append(buf, p);
    return true;
  }
  if ((s[10] != ' ' && s[10] != 'T') || s.size() < 19 || s[13] != ':' || s[16] != ':') return false;
  for (int i : {11, 12, 14, 15, 17, 18})
    if (!IsDigit(s[i])) return false;
  if (num(11) > 23 || num(14) > 59 || num(17) > 59) return false;
  *p++ = 'T';
  p = std::copy_n(s.data() + 11, 8, p);

  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    if (n == 1) return false;
    // Nanoseconds at most; digits beyond them are dropped, trailing zeros too.
    std::size_t keep = std::min<std::size_t>(n, 10);
    while (keep > 1 && rest[keep - 1] == '0') --keep;
    if (keep > 1) p = std::copy_n(rest.data(), keep, p);
    rest.remove_prefix(n);
  }
  if (!rest.empty()) {
    // Only a zone of zero: "Z", or +00, +00:00, +00:00:00 (or with "-").
    if (rest == "Z") {
      rest = {};
    } else if (rest[0] == '+' || rest[0] == '-') {
      rest.remove_prefix(1);
      for (int part = 0; part < 3; ++part) {
        if (part > 0) {
          if (rest.empty()) break;
          if (rest[0] != ':') return false;
          rest.remove_prefix(1);
        }
        if (rest.size() < 2 || rest[0] != '0' || rest[1] != '0') return false;
        rest.remove_prefix(2);
      }
    }
    if (!rest.empty()) return false;
  }
  *p++ = 'Z';
  *p++ = '"';
  out.append(buf, p);
  return true;
}

// A plain JSON number: -?digits(.digits)?(e[+-]?digits)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9'))
    return false;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// An integer in the form the writer gives it: an optional minus, then 1 to 18
// digits without a leading zero (or "0" alone). Such a text fits 64 bits and
// reads back as itself, so it is written as it is.
bool IsPlainInteger(std::string_view s) {
  std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  const std::size_t n = s.size() - i;
  if (n == 0 || n > 18) return false;
  if (s[i] == '0') return n == 1 && i == 0;
  for (; i < s.size(); ++i)
    if (!IsDigit(s[i])) return false;
  return true;
}

// A floating-point text that is already what the writer would give for its
// double: an optional minus, "0" or digits without a leading zero, an optional
// fraction without trailing zeros, no exponent, at most 15 significant digits
// and no fewer than 1e-6 in size (or zero). A decimal of at most 15
// significant digits is the only one of its length that reads as its double,
// so it is that double's shortest text; and in that range the writer uses
// plain notation. Everything else goes through the double.
bool IsPlainDouble(std::string_view s) {
  std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  const std::size_t int_len = i - int_start;
  if (int_len == 0 || (int_len > 1 && s[int_start] == '0')) return false;
  const bool int_zero = int_len == 1 && s[int_start] == '0';
  std::size_t significant = int_zero ? 0 : int_len;
  if (i < s.size()) {
    if (s[i] != '.') return false;
    const std::size_t frac_start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    const std::size_t frac_len = i - frac_start;
    if (i != s.size() || frac_len == 0 || s[i - 1] == '0') return false;
    if (int_zero) {
      std::size_t zeros = 0;
      while (s[frac_start + zeros] == '0') ++zeros;
      if (zeros > 5) return false;
      significant = frac_len - zeros;
    } else {
      significant += frac_len;
    }
  }
  return significant <= 15;
}

// Printable ASCII that a JSON text carries as it is: everything from the blank
// to the tilde and DEL, except the quote, the backslash and <, > and &, which
// the writer escapes.
constexpr std::array<bool, 256> kPlainText = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void AppendText(std::string& out, std::string_view s) {
  for (char c : s) {
    if (!kPlainText[static_cast<unsigned char>(c)]) {
      tools::json::AppendString(out, s);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in hex form ("\x0102") as quoted standard base64, the usual JSON form
// of bytes; false (nothing appended) for any other form.
bool AppendBase64(std::string& out, std::string_view s) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) return false;
  for (std::size_t i = 2; i < s.size(); ++i)
    if (HexDigit(s[i]) < 0) return false;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(HexDigit(s[2 + 2 * k]) << 4 | HexDigit(s[3 + 2 * k]));
  };
  const std::size_t n = (s.size() - 2) / 2;
  out += '"';
  std::size_t k = 0;
  for (; k + 3 <= n; k += 3) {
    std::uint32_t v = byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2);
    for (int j = 3; j >= 0; --j) out += kAlphabet[(v >> (6 * j)) & 63];
  }
  if (std::size_t left = n - k; left > 0) {
    std::uint32_t v = byte(k) << 16;
    if (left == 2) v |= byte(k + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
  return true;
}

bool AppendDecoded(std::string& out, ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::kInteger: {
      if (IsPlainInteger(text)) {
        out += text;
        return true;
      }
      std::int64_t v;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) {
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return true;
      }
      break;
    }
    case ValueKind::kFloat: {
      if (IsPlainDouble(text)) {
        out += text;
        return true;
      }
      // "NaN" and "Infinity" are read too; JSON cannot carry them, so writing
      // fails.
      double v;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size())
        return tools::json::AppendDouble(out, v);
      break;
    }
    case ValueKind::kBool:
      if (text == "t" || text == "true") {
        out += "true";
        return true;
      }
      if (text == "f" || text == "false") {
        out += "false";
        return true;
      }
      break;
    case ValueKind::kTimestamp:
    case ValueKind::kTimestamptz:
    case ValueKind::kDate: {
      if (AppendPlainTime(out, text)) return true;
      std::int64_t sec;
      std::int32_t nsec;
      if (ParseTime(text, &sec, &nsec) && AppendTime(out, sec, nsec)) return true;
      break;
    }
    case ValueKind::kNumeric:
      if (IsJsonNumber(text)) {
        out += text;
        return true;
      }
      // NaN and the infinities have no JSON form, as for float columns.
      if (text == "NaN" || text == "Infinity" || text == "-Infinity") return false;
      break;
    case ValueKind::kJson:
      // The same JSON value, whatever its depth; an escaped UTF-16 half that
      // the json type keeps stays that escape. A value that cannot be written
      // as JSON (a number beyond a double's range) is refused, never handed
      // on as a string of another kind.
      return tools::json::Rewrite(text, out, {.max_depth = 0, .lone_surrogates = true}).has_value();
    case ValueKind::kBytea:
      if (AppendBase64(out, text)) return true;
      break;
    case ValueKind::kText:
      break;
  }
  AppendText(out, text);
  return true;
}

}  // namespace

bool AppendValue(std::string& out, ValueKind kind, std::string_view text) {
  return AppendDecoded(out, kind, text);
}

}  // namespace questdb_extractor::plugin_service
