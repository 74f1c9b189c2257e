#include "tools/middleware/log_format.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "tools/middleware/mask.hpp"

namespace tools::middleware {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped.
std::string FixedTrim(std::uint64_t v, int prec) {
  std::uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  std::uint64_t frac = v % div;
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

bool ValidIP(std::string_view s) {
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  bool neg = ns < 0;
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FixedTrim(u, 3) + "\u00b5s";
    } else {
      out = FixedTrim(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL;
    std::uint64_t frac = u % 1'000'000'000ULL;
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = FixedTrim(s * 1'000'000'000ULL + frac, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatErrorMessage(const std::vector<RequestError>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    out += fmt::format("Error #{:02d}: {}\n", i + 1, errors[i].Text);
    if (errors[i].Meta) out += fmt::format("     Meta: {}\n", *errors[i].Meta);
  }
  return out;
}

std::string ClientIP(std::string_view xff, std::string_view real_ip, std::string_view peer) {
  // Every forwarder is trusted: the left-most address of a well-formed list is the client.
  if (!Trim(xff).empty()) {
    std::vector<std::string_view> items;
    std::size_t pos = 0;
    while (true) {
      auto comma = xff.find(',', pos);
      items.push_back(Trim(
          xff.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    bool ok = true;
    for (auto it : items) ok = ok && ValidIP(it);
    if (ok) return std::string(items.front());
  }
  if (auto r = Trim(real_ip); !r.empty() && ValidIP(r)) return std::string(r);
  return std::string(peer);
}

void CaptureBuffer::Append(std::string_view bytes) {
  if (kept_.size() >= cap_) {
    if (!bytes.empty()) cut_off_ = true;
    return;
  }
  std::size_t room = cap_ - kept_.size();
  if (bytes.size() > room) {
    kept_.append(bytes.substr(0, room));
    cut_off_ = true;
  } else {
    kept_.append(bytes);
  }
}

std::string CaptureBuffer::MaskedText() const {
  std::string out = MaskSecrets(kept_, cut_off_);
  if (cut_off_) out.append(kCutMarker);
  return out;
}

}  // namespace tools::middleware
