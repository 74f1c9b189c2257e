// Type names and value decoding. Values arrive in the server's text form; each
// column's kind is fixed once from its type identifier, then every value of the
// column goes straight into JSON without an intermediate tree.

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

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

// A number kept in its exact decimal text.
struct RawNumber {
  std::string_view text;
};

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

// RFC 3339 in UTC with as many fraction digits as needed; false for a year
// outside 0 to 9999.
bool FormatTime(std::int64_t sec, std::int32_t nsec, char (&buf)[48], std::size_t* len) {
  using namespace std::chrono;
  std::int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
  std::int64_t rest = sec - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return false;
  auto end = fmt::format_to(buf, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y,
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            rest / 3600, rest / 60 % 60, rest % 60);
  if (nsec != 0) {
    char frac[10];
    fmt::format_to(frac, "{:09}", nsec);
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    *end++ = '.';
    for (int i = 0; i < n; ++i) *end++ = frac[i];
  }
  *end++ = 'Z';
  *len = static_cast<std::size_t>(end - buf);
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in hex form ("\x0102") as standard base64, the usual JSON form of bytes.
bool BytesToBase64(std::string_view s, std::string* out) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) return false;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  bytes.reserve((s.size() - 2) / 2);
  for (std::size_t i = 2; i < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  out->clear();
  out->reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                      static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out->push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  if (std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
  return true;
}

// Hands the value to the sink in its JSON kind: std::int64_t, double, bool,
// RawNumber, a parsed JSON value or a text (std::string_view).
template <class Sink>
decltype(auto) Decode(ValueKind kind, std::string_view text, Sink&& sink) {
  switch (kind) {
    case ValueKind::kInteger: {
      std::int64_t v;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) return sink(v);
      break;
    }
    case ValueKind::kFloat: {
      // The server sends the shortest text that reads back exactly. "NaN" and
      // "Infinity" are read too; JSON cannot carry them, so writing fails.
      double v;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) return sink(v);
      break;
    }
    case ValueKind::kBool:
      if (text == "t" || text == "true") return sink(true);
      if (text == "f" || text == "false") return sink(false);
      break;
    case ValueKind::kTimestamp:
    case ValueKind::kTimestamptz:
    case ValueKind::kDate: {
      std::int64_t sec;
      std::int32_t nsec;
      char buf[48];
      std::size_t len;
      if (ParseTime(text, &sec, &nsec) && FormatTime(sec, nsec, buf, &len))
        return sink(std::string_view(buf, len));
      break;
    }
    case ValueKind::kNumeric:
      if (IsJsonNumber(text)) return sink(RawNumber{text});
      break;
    case ValueKind::kJson: {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(text, ec);
      if (!ec) return sink(std::move(v));
      break;
    }
    case ValueKind::kBytea: {
      std::string b64;
      if (BytesToBase64(text, &b64)) return sink(std::string_view(b64));
      break;
    }
    case ValueKind::kText:
      break;
  }
  return sink(text);
}

struct WriteSink {
  tools::json::Writer& w;
  bool operator()(std::int64_t v) { return w.Int(v), true; }
  bool operator()(double v) { return w.Double(v); }
  bool operator()(bool v) { return w.Bool(v), true; }
  bool operator()(RawNumber v) { return w.Raw(v.text), true; }
  bool operator()(const boost::json::value& v) { return w.Value(v); }
  bool operator()(std::string_view v) { return w.String(v), true; }
};

struct AnySink {
  tools::json::Any operator()(std::int64_t v) { return tools::json::Any(v); }
  tools::json::Any operator()(double v) { return tools::json::Any(v); }
  tools::json::Any operator()(bool v) { return tools::json::Any(v); }
  tools::json::Any operator()(RawNumber v) {
    // Kept exact where it fits a 64-bit integer; other numbers become doubles.
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(v.text, ec);
    return ec ? tools::json::Any(boost::json::string(v.text)) : parsed;
  }
  tools::json::Any operator()(boost::json::value&& v) { return std::move(v); }
  tools::json::Any operator()(std::string_view v) {
    return tools::json::Any(boost::json::string(v));
  }
};

}  // namespace

bool WriteValue(tools::json::Writer& w, ValueKind kind, std::string_view text) {
  return Decode(kind, text, WriteSink{w});
}

tools::json::Any AnyValue(ValueKind kind, std::string_view text) {
  return Decode(kind, text, AnySink{});
}

}  // namespace questdb_extractor::plugin_service
