#include "tools/middleware/log_format.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "tools/middleware/mask.hpp"

namespace tools::middleware {
namespace {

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
