#include "tools/http/request_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>
#include <limits>

#include "tools/core/query_escape.hpp"

namespace tools::http {

// ---- Headers ------------------------------------------------------------------

std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string Headers::Get(std::string_view name) const {
  return Find(name).value_or("");
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return Find(name).has_value();
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// ---- decoding ------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // A ';' separator is not accepted: such a pair is dropped.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::size_t eq = part.find('=');
    auto key = PercentDecode(part.substr(0, eq), true, MalformedEscape::kRefuse);
    auto value =
        PercentDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true,
                      MalformedEscape::kRefuse);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

namespace detail {
Status ParseUriValue(std::string_view, std::string_view text, std::string& out) {
  out.assign(text);
  return {};
}

Status ParseUriInt(std::string_view key, std::string_view text, std::int64_t* s, std::uint64_t* u) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // A signed number may carry a "+"; an unsigned one takes digits only, so
  // "+5" fails like "-1".
  if (s && !text.empty() && text.front() == '+') ++first;
  std::from_chars_result r{};
  if (s) {
    r = std::from_chars(first, last, *s);
  } else {
    r = std::from_chars(first, last, *u);
  }
  if (text.empty() || r.ec == std::errc::invalid_argument || r.ptr != last) {
    return Fail(
        Error::WithPayload(fmt::format("uri parameter {}: not an integer", key),
                           UriParamError{std::string(key), std::string(text), "not an integer"}));
  }
  if (r.ec == std::errc::result_out_of_range) return UriRangeError(key, text);
  return {};
}

Status UriRangeError(std::string_view key, std::string_view text) {
  return Fail(
      Error::WithPayload(fmt::format("uri parameter {}: value out of range", key),
                         UriParamError{std::string(key), std::string(text), "value out of range"}));
}
}  // namespace detail

// ---- RequestContext ----------------------------------------------------------

namespace {
constexpr int kAbortIndex = std::numeric_limits<int>::max() / 2;
// What a large part's framing adds behind its bytes at most (its size line
// is sent ahead of it, apart): its CRLF and the last chunk's "0\r\n\r\n".
constexpr std::size_t kFrameRoom = 8;
}  // namespace

namespace {
const std::string kNoRoute;
}

RequestContext::RequestContext(Request req, Context ctx, detail::ResponseSink* sink)
    : req_(std::move(req)), ctx_(std::move(ctx)), sink_(sink), full_path_(&kNoRoute) {}

std::optional<std::string> RequestContext::Cookie(std::string_view name) const {
  for (const auto& line : req_.headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return PercentDecode(value, true, MalformedEscape::kRefuse);
    }
  }
  return std::nullopt;
}

std::optional<std::string> RequestContext::GetQuery(std::string_view key) const {
  if (!query_) query_ = ParseQuery(req_.raw_query);
  for (const auto& [k, v] : *query_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string RequestContext::Query(std::string_view key) const {
  return GetQuery(key).value_or("");
}

std::string RequestContext::Param(std::string_view key) const {
  for (const auto& p : params_) {
    if (p.key == key) return p.value;
  }
  return "";
}

namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The zone of an IPv6 address names an interface: letters, digits, "_", "."
// and "-". The address parser takes any text there, which would carry it
// whole into the request log's ClientIP, where it could pose as further
// fields of the line.
constexpr std::size_t kMaxZoneLength = 32;

bool IsInterfaceName(std::string_view zone) {
  if (zone.empty() || zone.size() > kMaxZoneLength) return false;
  return std::all_of(zone.begin(), zone.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

bool LooksLikeIP(std::string_view s) {
  if (s.empty()) return false;
  if (std::size_t pct = s.find('%'); pct != std::string_view::npos) {
    if (!IsInterfaceName(s.substr(pct + 1))) return false;
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(s), ec);
  return !ec;
}

std::string HostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    return std::string(
        addr.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  std::size_t colon = addr.rfind(':');
  return std::string(addr.substr(0, colon));
}
}  // namespace

std::string RequestContext::ClientIP() const {
  // Every proxy is trusted: the left-most well-formed forwarded address wins.
  auto forwarded = req_.headers.Get("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::vector<std::string_view> items;
    std::string_view rest = forwarded;
    while (true) {
      std::size_t comma = rest.find(',');
      items.push_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    bool all_valid = true;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (!LooksLikeIP(*it)) {
        all_valid = false;
        break;
      }
    }
    if (all_valid) return std::string(items.front());
  }
  auto real = std::string(Trim(req_.headers.Get("X-Real-IP")));
  if (LooksLikeIP(real)) return real;
  return HostOf(req_.remote_addr);
}

void RequestContext::Next() {
  if (chain_ == nullptr) return;
  ++index_;
  while (index_ >= 0 && static_cast<std::size_t>(index_) < chain_->size()) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void RequestContext::Abort() {
  index_ = kAbortIndex;
}

void RequestContext::AbortWithStatus(int status) {
  Status(status);
  Abort();
  if (size_ < 0) size_ = 0;  // an answer without body, sent when the chain returns
}

const std::any* RequestContext::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void RequestContext::Status(int status) {
  // Like any HTTP response writer: once body bytes are written the status is fixed.
  if (committed_ || size_ >= 0) return;
  status_ = status;
}

void RequestContext::Header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    resp_headers_.Del(name);
  } else {
    resp_headers_.Set(name, value);
  }
}

void RequestContext::Render(int status, std::string_view content_type, std::string_view data) {
  Status(status);
  if (!resp_headers_.Has("Content-Type")) resp_headers_.Set("Content-Type", content_type);
  // A write fails only once the connection is broken, which the session
  // already acts on; every later write fails the same way.
  Ignore(Write(data));
}

void RequestContext::StaticData(int status, std::string_view content_type, std::string_view bytes) {
  if (Written()) {
    Render(status, content_type, bytes);
    return;
  }
  Status(status);
  if (!resp_headers_.Has("Content-Type")) resp_headers_.Set("Content-Type", content_type);
  size_ = static_cast<std::int64_t>(bytes.size());
  for (auto& fn : observers_) fn(bytes);
  static_body_ = bytes;
}

void RequestContext::CopyStaticBody() {
  if (!static_body_) return;
  pending_.assign(*static_body_);
  static_body_.reset();
}

tools::Status RequestContext::Write(std::string_view bytes) {
  if (broken_) return Fail(send_error_ ? *send_error_ : Error("http: connection closed"));
  CopyStaticBody();
  Count(bytes);
  // Room for the chunk's closing CRLF too, so that a large part is sent
  // where it lies (see SendChunk).
  if (pending_.size() + bytes.size() > pending_.capacity()) {
    pending_.reserve(pending_.size() + bytes.size() + kFrameRoom);
  }
  pending_.append(bytes);
  if (pending_.size() >= kAutoFlushBytes) return SendChunk(false, ctx_);
  return {};
}

void RequestContext::Count(std::string_view bytes) {
  if (size_ < 0) size_ = 0;
  size_ += static_cast<std::int64_t>(bytes.size());
  for (auto& fn : observers_) fn(bytes);
}

tools::Status RequestContext::Flush() {
  return SendChunk(false, ctx_);
}

tools::Status RequestContext::WriteChunk(std::string_view bytes) {
  auto st = Write(bytes);
  if (!st) return st;
  return Flush();
}

tools::Status RequestContext::WriteOwnedChunk(std::string bytes) {
  if (broken_) return Fail(send_error_ ? *send_error_ : Error("http: connection closed"));
  CopyStaticBody();
  if (!pending_.empty() || bytes.size() < kAutoFlushBytes) return WriteChunk(bytes);
  Count(bytes);
  // The part becomes the pending bytes as it is: a large one is not copied
  // (unless it lacks the room for its framing).
  if (bytes.capacity() < bytes.size() + kFrameRoom) bytes.reserve(bytes.size() + kFrameRoom);
  pending_ = std::move(bytes);
  return SendChunk(false, ctx_);
}

bool RequestContext::ClientGone() const {
  return sink_ != nullptr && sink_->ClientGone();
}

void RequestContext::SetRoute(const std::string* full_path, std::vector<PathParam> params,
                              const HandlersChain* chain) {
  full_path_ = full_path != nullptr ? full_path : &kNoRoute;
  params_ = std::move(params);
  chain_ = chain;
  index_ = -1;
}

namespace {
bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The Date header value, formatted once per second per thread (strftime
// consults the time zone files on every call).
const std::string& HttpDate() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached =
        fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                    kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_at = now;
  }
  return cached;
}
}  // namespace

bool RequestContext::KeepAlive() const {
  if (!req_.keep_alive) return false;
  if (sink_ != nullptr && sink_->Closing()) return false;
  return true;
}

std::string RequestContext::Head(bool chunked, std::optional<std::size_t> content_length) const {
  std::string out;
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status_));
  fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", req_.version == 10 ? 0 : 1,
                 status_,
                 reason.empty() ? std::string_view("status code")
                                : std::string_view(reason.data(), reason.size()));
  bool keep = KeepAlive() && (chunked || content_length || !BodyAllowed(status_));
  for (const auto& [k, v] : resp_headers_.All()) {
    // Framing is ours to decide.
    if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Content-Length")) continue;
    if (EqualFold(k, "Connection") && !keep) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (!resp_headers_.Has("Date")) out.append("Date: ").append(HttpDate()).append("\r\n");
  if (!keep) {
    out.append("Connection: close\r\n");
  } else if (req_.version == 10 && !resp_headers_.Has("Connection")) {
    out.append("Connection: keep-alive\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (content_length && BodyAllowed(status_))
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *content_length);
  out.append("\r\n");
  return out;
}

tools::Status RequestContext::SendChunk(bool final, const Context& ctx) {
  if (broken_) return Fail(send_error_ ? *send_error_ : Error("http: connection closed"));
  if (sink_ == nullptr) return Fail("http: no connection");
  CopyStaticBody();
  std::string bytes;  // the head, if not sent yet, and the chunk's size line
  const bool head_only = req_.method == "HEAD" || !BodyAllowed(status_);
  if (!committed_) {
    committed_ = true;
    // HTTP/1.0 has no chunked framing: the body runs until the connection closes.
    chunked_ = req_.version != 10 && !head_only;
    bytes = Head(chunked_, std::nullopt);
    if (size_ < 0) size_ = 0;
  }
  std::string body;  // a large part, sent from where it lies
  if (!pending_.empty() && !head_only) {
    if (chunked_) fmt::format_to(std::back_inserter(bytes), "{:x}\r\n", pending_.size());
    if (pending_.capacity() > 2 * kAutoFlushBytes) {
      // A large part (a load-data chunk, say) is handed over after its size
      // line, not copied behind it, and while the sink waits for the client
      // its bytes are held once, there.
      body = std::move(pending_);
    } else {
      // A small one is copied, and its buffer kept for the next writes.
      bytes.reserve(bytes.size() + pending_.size() + (chunked_ ? (final ? 7 : 2) : 0));
      bytes.append(pending_);
    }
    if (chunked_) (body.empty() ? bytes : body).append("\r\n");
  }
  pending_.clear();
  // Nor is a large buffer kept while the client takes the answer.
  if (pending_.capacity() > 2 * kAutoFlushBytes) std::string().swap(pending_);
  if (final && chunked_) (body.empty() ? bytes : body).append("0\r\n\r\n");
  if (bytes.empty() && body.empty()) return {};
  auto st = body.empty() ? sink_->Send(ctx, std::move(bytes))
                         : sink_->SendParts(ctx, std::move(bytes), std::move(body));
  if (!st) {
    broken_ = true;
    send_error_ = st.error();
  }
  return st;
}

bool RequestContext::FinishResponse() {
  if (sink_ == nullptr) return false;
  if (committed_) {
    if (broken_) return false;
    // The end of the answer is written even when the request's Context has
    // ended (shutdown of the base context): the handler's answer is complete.
    auto st = SendChunk(true, Context::Background());
    return st && chunked_ && KeepAlive();
  }
  if (broken_) return false;
  committed_ = true;
  const bool head_only = req_.method == "HEAD" || !BodyAllowed(status_);
  tools::Status st;
  if (static_body_) {
    st = sink_->SendStatic(Context::Background(), Head(false, static_body_->size()),
                           head_only ? std::string_view() : *static_body_);
  } else {
    std::string bytes = Head(false, pending_.size());
    if (!head_only) bytes.append(pending_);
    // Held once while the client takes it: in the sink's copy.
    std::string().swap(pending_);
    st = sink_->Send(Context::Background(), std::move(bytes));
  }
  if (!st) {
    broken_ = true;
    send_error_ = st.error();
    return false;
  }
  return KeepAlive();
}

}  // namespace tools::http
