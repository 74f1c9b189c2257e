#include "tools/remote/http-service/http_service.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <cctype>
#include <mutex>
#include <optional>
#include <stop_token>

#include "tools/core/ascii.hpp"
#include "tools/core/query_escape.hpp"
#include "tools/remote/http-service/body_buffer.hpp"

namespace tools::remote {

const Logger& DefaultLogger() {
  return logging::StdLog();
}

const std::string* FindHeader(const HeaderFields& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

void Request::SetHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const HeaderField& h) { return EqualFold(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

bool ShouldDecode(const Response& resp) {
  return resp.status_code >= 200 && resp.status_code <= 299 && resp.status_code != 204;
}

// ---- query and path helpers ---------------------------------------------------

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    AppendQueryEscaped(out, k);
    out.push_back('=');
    AppendQueryEscaped(out, v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view encoded_query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) { return *PercentDecode(s, true, MalformedEscape::kKeep); };
  std::size_t pos = 0;
  while (pos <= encoded_query.size() && !encoded_query.empty()) {
    std::size_t amp = encoded_query.find('&', pos);
    std::string_view part = encoded_query.substr(
        pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(decode(part), "");
      } else {
        out.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

Status CheckPathSegment(std::string_view value) {
  if (value == "." || value == "..")
    return Fail(fmt::format("remote: invalid path segment {:?}", value));
  return {};
}

// ---- the curl client --------------------------------------------------------------

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post", ...: how a failed request names its method in the error text.
std::string MethodWord(std::string_view method) {
  std::string out = ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Status CheckHeader(const HeaderField& h) {
  if (h.name.empty() ||
      !std::all_of(h.name.begin(), h.name.end(), [](char c) { return IsTokenChar(c); })) {
    return Fail(fmt::format("invalid header field name {:?}", h.name));
  }
  if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail(fmt::format("invalid header field value for {:?}", h.name));
  }
  return {};
}

// The URL as shown in error texts: a password in the user information is masked.
std::string Redacted(const boost::urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url copy(u);
  copy.set_password("***");
  return std::string(copy.buffer());
}

std::uint16_t EffectivePort(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  return ToLower(u.scheme()) == "https" ? 443 : 80;
}

bool SameOrigin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  return EqualFold(a.scheme(), b.scheme()) && EqualFold(a.encoded_host(), b.encoded_host()) &&
         EffectivePort(a) == EffectivePort(b);
}

bool IsLoopbackHost(const boost::urls::url_view& u) {
  std::string host = ToLower(u.host());
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (u.host_type() == boost::urls::host_type::ipv4) return u.host_ipv4_address().is_loopback();
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().is_loopback();
  return false;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One multi handle with one transfer on it; removes and frees both.
struct MultiTransfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;
  ~MultiTransfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

struct Collected {
  Response resp;
  // The body as it arrives, within the request's answer_limit; resp.body
  // once the answer is whole.
  detail::BodyBuffer body;
  bool saw_status = false;
  // The body would have passed its limit; the transfer was aborted.
  bool too_large = false;
  // Why the answer could not be kept; the transfer was aborted.
  const char* failure = nullptr;
};

// libcurl calls the two collectors below from C: nothing may be thrown back
// through it. An answer that cannot be kept (memory ran out while storing it)
// aborts the transfer with a short count and fails the request.
template <class Keep>
std::size_t Collect(void* user, std::size_t bytes, Keep keep) noexcept {
  auto* c = static_cast<Collected*>(user);
  try {
    keep(*c);
    return bytes;
  } catch (...) {
    c->failure = "not enough memory to hold the answer";
    return bytes == 0 ? 1 : 0;  // any other count than bytes aborts
  }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* got = static_cast<Collected*>(user);
  if (!got->body.Fits(size * n)) {
    got->too_large = true;
    return 0;  // not bytes (which is more than the room left): aborts
  }
  return Collect(user, size * n,
                 [&](Collected& c) { c.body.Append(std::string_view(data, size * n)); });
}

void KeepHeaderLine(Collected& c, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or a proxy's answer) starts the
    // header block of the answer anew.
    c.resp.headers.clear();
    c.saw_status = true;
    std::size_t sp = line.find(' ');
    std::string_view status =
        sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!status.empty() && (status.back() == ' ' || status.back() == '\t'))
      status.remove_suffix(1);
    c.resp.status = std::string(status);
    return;
  }
  std::size_t colon = line.find(':');
  if (line.empty() || colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  c.resp.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  return Collect(user, size * n,
                 [&](Collected& c) { KeepHeaderLine(c, std::string_view(data, size * n)); });
}

class CurlClient final : public HTTPClient {
 public:
  explicit CurlClient(ClientSettings settings) : settings_(settings) {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // One pool of connections (and of name and TLS session look-ups) for every
    // transfer of the program. Cookies are deliberately not shared or kept.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlClient() override { curl_share_cleanup(share_); }

  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> Do(const Context& ctx, const Request& req) const override {
    const auto deadline = Context::Clock::now() + settings_.request_timeout;
    std::string method = req.method.empty() ? std::string("GET") : req.method;
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto parsed = boost::urls::parse_absolute_uri(req.url);
    if (!parsed) {
      return Fail(fmt::format("{} {:?}: invalid URL: {}", MethodWord(method), req.url,
                              parsed.error().message()));
    }
    boost::urls::url current(*parsed);
    std::string scheme = ToLower(current.scheme());
    if (scheme != "http" && scheme != "https") {
      return Fail(fmt::format("{} {:?}: unsupported protocol scheme {:?}", MethodWord(method),
                              Redacted(current), std::string(current.scheme())));
    }
    if (current.host().empty()) {
      return Fail(
          fmt::format("{} {:?}: no host in request URL", MethodWord(method), Redacted(current)));
    }
    for (const auto& h : req.headers) {
      if (auto st = CheckHeader(h); !st) {
        return Fail(
            fmt::format("{} {:?}: {}", MethodWord(method), Redacted(current), st.error().Text()));
      }
    }

    Request hop = req;
    hop.method = method;
    int followed = 0;
    for (;;) {
      auto resp = Transfer(ctx, hop, current, deadline);
      if (!resp) return resp;
      int code = resp->status_code;
      const std::string* location = resp->Header("Location");
      bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      if (!redirect || location == nullptr) return resp;

      auto ref = boost::urls::parse_uri_reference(*location);
      if (!ref) {
        return Fail(fmt::format("{} {:?}: failed to parse Location header {:?}: {}",
                                MethodWord(hop.method), Redacted(current), *location,
                                ref.error().message()));
      }
      boost::urls::url next;
      if (auto r = boost::urls::resolve(current, *ref, next); !r) {
        return Fail(fmt::format("{} {:?}: failed to resolve Location header {:?}",
                                MethodWord(hop.method), Redacted(current), *location));
      }
      next.remove_fragment();
      if (followed >= settings_.max_redirects) {
        return Fail(fmt::format("{} {:?}: stopped after {} redirects", MethodWord(hop.method),
                                Redacted(next), settings_.max_redirects));
      }
      // The request's headers (module name, shared-link hash, authorisation)
      // and its body are meant for the service it was addressed to only.
      if (!SameOrigin(current, next)) {
        return Fail(fmt::format("{} {:?}: redirect to another origin refused",
                                MethodWord(hop.method), Redacted(next)));
      }
      if (code == 301 || code == 302 || code == 303) {
        if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
        if (hop.body) {
          hop.body.reset();
          std::erase_if(hop.headers,
                        [](const HeaderField& h) { return EqualFold(h.name, "Content-Type"); });
        }
      }
      current = std::move(next);
      ++followed;
    }
  }

 private:
  // Called by libcurl: a lock that fails (a fault of this program) ends it
  // here rather than unwinding through C.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<CurlClient*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<CurlClient*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  // One request without redirects: set up, run until it ends or ctx does,
  // then read the answer. Every failure reads "<Method> \"<url>\": <cause>".
  Result<Response> Transfer(const Context& ctx, const Request& req, const boost::urls::url& url,
                            Context::Clock::time_point deadline) const {
    const std::string shown = Redacted(url);
    auto fail = [&](std::string_view cause) {
      return Fail(fmt::format("{} {:?}: {}", MethodWord(req.method), shown, cause));
    };
    if (ctx.Done()) return fail(ctx.Err()->Text());
    // Rounded up: curl counts whole milliseconds, and a time-out cut down to
    // them would end the request before its time.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Context::Clock::now());
    if (remaining.count() <= 0) return fail("request time-out exceeded");

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail("cannot create a transfer");
    CURL* e = easy.get();
    Collected got;
    if (req.answer_limit) got.body = detail::BodyBuffer(*req.answer_limit);
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    const std::string url_text(url.buffer());
    SetOptions(e, url, url_text, remaining, got, errbuf.data());
    SetMethodAndBody(e, req);
    std::unique_ptr<curl_slist, SlistDeleter> header_lines = HeaderLines(req);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_lines.get());

    MultiTransfer mt;
    auto result = Perform(ctx, e, mt);
    if (!result) return fail(result.error().Text());
    if (!*result) return fail(ctx.Err() ? ctx.Err()->Text() : std::string("context canceled"));
    if (**result != CURLE_OK) {
      if (ctx.Done()) return fail(ctx.Err()->Text());
      if (got.too_large) {
        return Fail(
            Error::WithPayload(fmt::format("{} {:?}: answer body larger than its limit of {} bytes",
                                           MethodWord(req.method), shown, got.body.limit()),
                               AnswerTooLarge{got.body.limit()}));
      }
      if (got.failure != nullptr) return fail(got.failure);
      std::string cause = errbuf[0] != '\0' ? std::string(errbuf.data())
                                            : std::string(curl_easy_strerror(**result));
      while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
      return fail(cause);
    }
    if (auto st = TakeAnswer(e, got); !st) return fail(st.error().Text());
    return std::move(got.resp);
  }

  // Where the transfer goes, its bounds and where its answer is collected.
  void SetOptions(CURL* e, const boost::urls::url& url, const std::string& url_text,
                  std::chrono::milliseconds remaining, Collected& got, char* errbuf) const {
    curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION,
                     0L);  // redirects are followed above, same origin only
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(remaining, settings_.connect_timeout).count()));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(settings_.expect_continue_timeout.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(settings_.idle_connection_timeout.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &got);
    // The proxy comes from the environment (curl reads it); loopback
    // addresses are never sent through one.
    if (IsLoopbackHost(url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  }

  // The method, the body and the basic authentication of req.
  static void SetMethodAndBody(CURL* e, const Request& req) {
    if (req.method == "GET" && !req.body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // No body: an empty one with "Content-Length: 0".
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    if (req.basic_auth) {
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(e, CURLOPT_USERNAME, req.basic_auth->username.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, req.basic_auth->password.c_str());
    }
  }

  // The header lines of req, and empty ones for the headers curl would add
  // on its own, which the services do not expect.
  static std::unique_ptr<curl_slist, SlistDeleter> HeaderLines(const Request& req) {
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
      if (curl_slist* n = curl_slist_append(list, line.c_str())) list = n;
    };
    for (const auto& h : req.headers) {
      // "Name;" is how curl sends a header with an empty value ("Name:" would remove it).
      add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (req.Header("Accept") == nullptr) add("Accept:");
    if (req.Header("Content-Type") == nullptr) add("Content-Type:");
    if (req.Header("Expect") == nullptr) add("Expect:");
    return std::unique_ptr<curl_slist, SlistDeleter>(list);
  }

  // Runs the transfer on its own multi handle (mt, which the caller keeps
  // until it has read the answer) until it finishes or ctx ends: curl's result,
  // nothing when ctx ended first, or why it could not run.
  Result<std::optional<CURLcode>> Perform(const Context& ctx, CURL* e, MultiTransfer& mt) const {
    mt.multi = curl_multi_init();
    if (mt.multi == nullptr) return Fail("cannot create a transfer");
    mt.easy = e;
    curl_multi_setopt(mt.multi, CURLMOPT_MAXCONNECTS, settings_.max_idle_connections);
    if (curl_multi_add_handle(mt.multi, e) != CURLM_OK) return Fail("cannot start the transfer");
    mt.added = true;

    // Wakes the poll below as soon as the caller's context ends.
    CURLM* multi = mt.multi;
    std::stop_callback wake(ctx.StopToken(), [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(mt.multi, &running);
      if (mc != CURLM_OK) return Fail(curl_multi_strerror(mc));
      int queued = 0;
      std::optional<CURLcode> result;
      while (CURLMsg* msg = curl_multi_info_read(mt.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      if (result) return result;
      if (ctx.Done()) return std::optional<CURLcode>();
      mc = curl_multi_poll(mt.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Fail(curl_multi_strerror(mc));
    }
  }

  // The status line and the body of a finished transfer into got.resp.
  static Status TakeAnswer(CURL* e, Collected& got) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    got.resp.status_code = static_cast<int>(code);
    // HTTP/2 has no reason phrase; the standard one stands in.
    if (std::string prefix = std::to_string(code);
        got.resp.status.empty() || got.resp.status == prefix) {
      std::string_view reason = ReasonPhrase(static_cast<int>(code));
      got.resp.status = reason.empty() ? prefix : prefix + " " + std::string(reason);
    }
    try {
      got.resp.body = got.body.Take();
    } catch (const std::bad_alloc&) {
      return Fail("not enough memory to hold the answer");
    }
    return {};
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST + 1;
  ClientSettings settings_;
  CURLSH* share_ = nullptr;
  mutable std::array<std::mutex, kLocks> locks_;
};

class httpClintService final : public HTTPClientService {
 public:
  explicit httpClintService(ClientSettings settings)
      : client_(std::make_unique<CurlClient>(settings)) {}
  const HTTPClient& GetClient() const override { return *client_; }

 private:
  std::unique_ptr<CurlClient> client_;
};

}  // namespace

std::shared_ptr<HTTPClientService> NewHTTPClientService(std::vector<Option> options) {
  ClientSettings settings;
  for (auto& opt : options) {
    if (opt) opt(settings);
  }
  return std::make_shared<httpClintService>(settings);
}

}  // namespace tools::remote
