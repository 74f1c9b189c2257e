/*
 * Converts UTCTime between Unix seconds and nanoseconds, std::chrono, RFC 3339 text, JSON and
 * storage values, and stores UserAccessInfo as JSON bytes. FromUnix is the single constructor
 * path: Parse, FromSysTime and Scan all go through it, so nsec_ always ends up in [0, 1e9). Format
 * writes only years 0 to 9999, and MarshalJSON and EncodeJson build on it. GetValueByKey looks up
 * a field's value by exact name.
 */
#include "tools/types/types.hpp"

#include <fmt/format.h>

#include <utility>

namespace tools::types {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Writable years are 0 to 9999.
constexpr std::int64_t kMinWritableUnix = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kEndWritableUnix = 253402300800;  // 10000-01-01T00:00:00Z

// Division that rounds toward negative infinity. For example, FloorDiv(-7, 2): q = -3, the
// remainder is nonzero and the signs differ, so the result is -4.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n decimal digits starting at pos. It fails if they would run past the end or any
// character is not a digit, and leaves out untouched on failure.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Moves whole seconds out of nsec. For example, FromUnix(10, -1): FloorDiv(-1, 1e9) = -1, so sec
// becomes 9 and nsec becomes 999999999.
UTCTime UTCTime::FromUnix(std::int64_t sec, std::int64_t nsec) {
  UTCTime t;
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

UTCTime UTCTime::FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> tp) {
  return FromUnix(0, tp.time_since_epoch().count());
}

UTCTime UTCTime::Now() {
  return FromSysTime(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::chrono::sys_time<std::chrono::nanoseconds> UTCTime::SysTime() const {
  using Ns = std::chrono::nanoseconds;
  // The zero time (year 1) and far dates do not fit in 64-bit nanoseconds:
  // give the nearest end of the range rather than overflow.
  std::int64_t ns = 0;
  // With the default zero time, -62135596800 × 1e9 overflows, so the result is clamped to the
  // minimum.
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(nsec_), &ns)) {
    ns = sec_ < 0 ? Ns::min().count() : Ns::max().count();
  }
  return std::chrono::sys_time<Ns>(Ns(ns));
}

Result<UTCTime> UTCTime::Parse(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto bad = [] { return Fail("parsing time: not an RFC 3339 time"); };
  int year, month, day, hour, minute, second;
  // The 20-character minimum guarantees that s[19] exists for the fraction or zone check below.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (s[i] == '.') {
    ++i;
    std::size_t start = i;
    // Each digit is weighted one place lower: ".5" adds 5 × 1e8 = 500000000 ns.
    std::int64_t scale = kNanosPerSecond;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits beyond the ninth are read and dropped.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[i] - '0') * scale;
      }
      ++i;
    }
    // A dot with no digits after it is rejected.
    if (i == start) return bad();
  }
  std::int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The i + 3 check guards s[i + 3]. Digits itself bounds-checks the hour and minute pairs.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted later, so "10:00:00+03:00" becomes 07:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Any trailing characters after the zone make the text invalid.
  if (i != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() rejects dates such as February 30. A leap second (60) is also refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59)
    return Fail("parsing time: value out of range");
  std::int64_t days = sys_days(ymd).time_since_epoch().count();
  return FromUnix(days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset, nanos);
}

Result<std::string> UTCTime::Format() const {
  // The bounds keep the year at four digits, so the zero-padded output matches what Parse accepts.
  if (sec_ < kMinWritableUnix || sec_ >= kEndWritableUnix) {
    return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  }
  using namespace std::chrono;
  // Floor division keeps rest in [0, 86400) for times before 1970. For example, sec_ = -1 gives
  // day -1 (1969-12-31) and rest 86399, which formats as 23:59:59.
  std::int64_t days = FloorDiv(sec_, kSecondsPerDay);
  std::int64_t rest = sec_ - days * kSecondsPerDay;
  year_month_day ymd{sys_days(std::chrono::days(days))};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                  rest / 60 % 60, rest % 60);
  if (nsec_ != 0) {
    // Trailing zeros are trimmed: 500000000 is written as ".5". A whole second gets no fraction at
    // all.
    std::string frac = fmt::format("{:09}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<std::string> UTCTime::MarshalJSON() const {
  auto text = Format();
  if (!text) return Fail(text.error(), "tools types UTCTime MarshalJSON MarshalJSON failed");
  return "\"" + *text + "\"";
}

bool UTCTime::EncodeJson(json::Writer& w) const {
  auto text = MarshalJSON();
  if (!text) return false;
  // The quoted text contains only digits, "-", ":", "T", "." and "Z", so it is written raw without
  // escaping.
  w.Raw(*text);
  return true;
}

Status UTCTime::DecodeJson(json::Reader& r, const json::Where& path) {
  const auto kind = r.Next();
  // Any token that is not a string fails as a kind error at path. A parse error gets the field
  // path appended when the path is not empty.
  if (kind != json::detail::Kind::kString) return Fail(json::KindError(kind, path, "UTCTime"));
  std::string text;
  r.String(text);
  auto t = Parse(text);
  if (!t) {
    const std::string where = path.Text();
    return Fail(where.empty() ? t.error().Text()
                              : fmt::format("{} (field {})", t.error().Text(), where));
  }
  *this = *t;
  return {};
}

Result<StorageValue> UTCTime::Value() const {
  return StorageValue(*this);
}

// Any other alternative falls through and returns success with the time unchanged.
Status UTCTime::Scan(const StorageValue& value) {
  if (const auto* t = std::get_if<UTCTime>(&value)) {
    *this = *t;
  } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
    *this = FromUnix(*n);
  }
  return {};
}

Result<StorageValue> UserAccessInfo::Value() const {
  auto text = json::Marshal(*this);
  if (!text) return std::unexpected(text.error());
  return StorageValue(Bytes(text->begin(), text->end()));
}

// Only the bytes alternative is accepted. Keys missing from the JSON leave their members as they
// were.
Status UserAccessInfo::Scan(const StorageValue& value) {
  const auto* bytes = std::get_if<Bytes>(&value);
  if (bytes == nullptr) return Fail("wrong type of value");
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto st = json::Unmarshal(text, *this); !st) {
    return Fail(st.error(), "tools types UserAccessInfo Scan Unmarshal failed");
  }
  return {};
}

std::string GetValueByKey(const std::vector<FieldValue>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.Name == key) return f.Value;
  }
  return {};
}

// An absent list gives the same empty result as a list with no match.
std::string GetValueByKey(const std::optional<std::vector<FieldValue>>& fields,
                          std::string_view key) {
  if (!fields) return {};
  return GetValueByKey(*fields, key);
}

}  // namespace tools::types
