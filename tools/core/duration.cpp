#include "tools/core/duration.hpp"

#include <cstdint>

namespace tools {
namespace {

// Appends v / 10^prec to out, with the fraction's trailing zeros (and the
// point, when nothing is left of it) dropped.
void AppendFixed(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  out += std::to_string(v / div);
  std::uint64_t frac = v % div;
  if (frac == 0) return;
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude in unsigned form, which holds even the most negative value.
  const std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  if (u < 1'000ULL) {
    out += std::to_string(u) + "ns";
  } else if (u < 1'000'000ULL) {
    AppendFixed(out, u, 3);
    out += "\xC2\xB5s";  // µs
  } else if (u < 1'000'000'000ULL) {
    AppendFixed(out, u, 6);
    out += "ms";
  } else {
    const std::uint64_t secs = u / 1'000'000'000ULL;
    const std::uint64_t h = secs / 3600, m = secs / 60 % 60;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    AppendFixed(out, (secs % 60) * 1'000'000'000ULL + u % 1'000'000'000ULL, 9);
    out += 's';
  }
  return out;
}

}  // namespace tools
