/*
 * Converts the server's date and timestamp text into quoted RFC 3339 UTC text for JSON answers.
 * AppendPlainTime is the fast path: it checks digits and ranges, then copies them into place with
 * no calendar arithmetic, and accepts only a zero zone. ParseTime is the general reader, turning
 * text with any offset into seconds and nanoseconds through std::chrono's civil calendar.
 * AppendTime writes such a pair back with a four-digit year. Digits, Put2 and PutFraction are the
 * fixed-width digit helpers the three share.
 */
#include "platform/backend/extractor/questdb-extractor/internal/services/plugin-service/time_text.hpp"

#include <algorithm>
#include <chrono>

#include "tools/core/ascii.hpp"

namespace questdb_extractor::plugin_service {

namespace {

using tools::IsDigit;

// Reads exactly n leading digits into *out and leaves *out untouched on failure; false if s is
// shorter than n or any of them is not a digit.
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

// Callers must keep v below 100; 7 is written as "07".
char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Nanoseconds as ".f..." without trailing zeros; nothing for 0.
char* PutFraction(char* p, std::uint32_t nsec) {
  if (nsec == 0) return p;
  char digits[9];
  // All nine places are filled from the right, keeping leading zeros: 5000 ns gives "000005000",
  // which the trim below turns into ".000005".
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

// m must be 1 to 12, which AppendPlainTime checks before calling.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

bool ParseTime(std::string_view s, std::int64_t* sec, std::int32_t* nsec) {
  // The time fields default to zero, so a bare date reads as midnight.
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
        // Digits past the ninth are consumed but ignored, truncating to nanoseconds; the padding
        // loop then scales the rest, so ".5" becomes 500000000.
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
      // The offset is subtracted from the local time to reach UTC: "+05:30" gives 19800, moving
      // the result back five and a half hours.
      offset = sign * (oh * 3600 + om * 60 + os);
    }
    // Leftover text rejects the value; hour 24 and second 60 pass here and are carried into the
    // next day or minute by the sum below.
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

bool AppendTime(std::string& out, std::int64_t sec, std::int32_t nsec) {
  using namespace std::chrono;
  // Floor division, so times before the epoch land on the previous day: sec -1 gives days -1 and
  // rest 86399, written as 23:59:59.
  std::int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
  auto rest = static_cast<unsigned>(sec - days * 86400);
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int y = static_cast<int>(ymd.year());
  // Only four-digit years fit the two Put2 calls; other years return false with out untouched.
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

bool AppendPlainTime(std::string& out, std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!IsDigit(s[i])) return false;
  auto num = [&](std::size_t i) {
    return static_cast<unsigned>((s[i] - '0') * 10 + (s[i + 1] - '0'));
  };
  // num reads two digits, so the year is built from two pairs: "1234" is 12 * 100 + 34.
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
  // Hour 24 and second 60 are refused here, leaving them to ParseTime's general path.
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
      // Up to three "00" parts joined by colons; running out after any part ends the zone, and a
      // nonzero or malformed part returns false.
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

}  // namespace questdb_extractor::plugin_service
