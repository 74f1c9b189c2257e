#pragma once
// The pure parts of the request log: duration text, the error list of a
// request, the client address and the bounded capture of an answer body.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/duration.hpp"

namespace tools::middleware {

// Compact duration text: "0s", "850ns", "1.5µs", "1.52ms", "2.5s", "1m30s", "1h0m0s".
using ::tools::FormatDuration;

// One error recorded on a request by a handler, with its meta data printed, if any.
struct RequestError {
  std::string Text;
  std::optional<std::string> Meta;
};

// "Error #01: text\n" per error (numbered from 1), each followed by
// "     Meta: meta\n" when it has meta data; empty for none.
std::string FormatErrorMessage(const std::vector<RequestError>& errors);

// The client address: the first address of X-Forwarded-For when the header is
// a list of valid addresses, else X-Real-IP when valid, else the peer address.
std::string ClientIP(std::string_view x_forwarded_for, std::string_view x_real_ip,
                     std::string_view peer_address);

// The captured copy of an answer body. It keeps at most Cap bytes: a streamed
// answer is never held whole in memory nor logged as one huge line.
class CaptureBuffer {
 public:
  static constexpr std::size_t kDefaultCap = 64 * 1024;
  static constexpr std::string_view kCutMarker = "...(truncated)";

  explicit CaptureBuffer(std::size_t cap = kDefaultCap) : cap_(cap) {}

  void Append(std::string_view bytes);
  bool CutOff() const { return cut_off_; }
  // The kept bytes (without the marker).
  const std::string& Kept() const { return kept_; }
  // The kept bytes with secrets masked, followed by the marker when cut off.
  std::string MaskedText() const;

 private:
  std::size_t cap_;
  std::string kept_;
  bool cut_off_ = false;
};

}  // namespace tools::middleware
