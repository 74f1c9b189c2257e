#pragma once
// The one HTTP client through which every remote client of the toolkit talks
// to other platform services, and the logger interface of the remote clients.
//
// A program builds one HTTPClientService at start-up and hands it to every
// remote client, so all of them share one pool of idle connections. Every
// transfer takes the caller's Context and stops promptly once it ends, also
// while the peer sends nothing at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/logging/logger.hpp"

namespace tools::remote {

// The logger the remote clients write to. Every logger of the system serves.
using Logger = tools::logging::Logger;

// The logger a remote client starts with: the process-wide standard log.
const Logger& DefaultLogger();

struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderFields = std::vector<HeaderField>;

// Case-insensitive look-up of the first header of that name.
const std::string* FindHeader(const HeaderFields& headers, std::string_view name);

struct BasicAuth {
  std::string username;
  std::string password;
};

struct Request {
  std::string method = "GET";
  // Absolute http or https URL, built with Boost.URL by the caller.
  std::string url;
  HeaderFields headers;
  // Sent whenever present, also with GET.
  std::optional<std::string> body;
  std::optional<BasicAuth> basic_auth;
  // The most bytes of answer body the call takes; no bound when empty. A
  // larger body ends the transfer once it passes the bound, holding no more
  // than the bound, and fails the call with an AnswerTooLarge error.
  std::optional<std::size_t> answer_limit;

  // Replaces every header of that name (case-insensitive) with one value.
  void SetHeader(std::string name, std::string value);
  const std::string* Header(std::string_view name) const { return FindHeader(headers, name); }
};

// The answer_limit of the calls whose answers are read by the program for
// itself (status checks, discovery, access checks): a peer named by a caller,
// or one that misbehaves, cannot make such an answer cost more than this.
// Answers that carry the caller's own data (query results, dependency lists)
// are not bounded by it.
inline constexpr std::size_t kLookupAnswerLimit = std::size_t{1} << 20;

// The payload of the error of a call whose answer passed its answer_limit.
struct AnswerTooLarge {
  std::size_t limit = 0;
};

struct Response {
  int status_code = 0;
  // Code and reason phrase of the status line, such as "404 Not Found".
  std::string status;
  HeaderFields headers;
  // The body, already decompressed.
  std::string body;

  const std::string* Header(std::string_view name) const { return FindHeader(headers, name); }
};

// The shared HTTP client. Safe for concurrent use.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends the request and reads the whole answer, following redirects to the
  // same origin. Any answer, whatever its status, is a success here; the
  // error is for no answer at all (transport failure, time-out, the end of
  // ctx, a refused request).
  virtual Result<Response> Do(const Context& ctx, const Request& req) const = 0;
};

// Settings of the shared client. Options of NewHTTPClientService receive them
// before the client is made.
struct ClientSettings {
  // Whole request: connection, redirects, sending and reading the answer.
  std::chrono::milliseconds request_timeout = std::chrono::minutes(2);
  // Bounds connecting, TLS handshake included.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds expect_continue_timeout = std::chrono::seconds(1);
  // Idle connections kept for reuse, all hosts together, and how long.
  long max_idle_connections = 100;
  std::chrono::seconds idle_connection_timeout = std::chrono::seconds(90);
  int max_redirects = 10;
};

using Option = std::function<void(ClientSettings&)>;

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // The shared client itself, not a copy.
  virtual const HTTPClient& GetClient() const = 0;
};

// Builds the shared client: options are applied in order to its settings.
// Cookies set by answers are never stored or sent back, whatever the options.
std::shared_ptr<HTTPClientService> NewHTTPClientService(std::vector<Option> options = {});

// ---- JSON helpers --------------------------------------------------------------

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Sets the body to the JSON of value and, unless the request has a
// Content-Type already, the JSON Content-Type.
template <class T>
Status SetJSONBody(Request& req, const T& value) {
  auto text = json::Marshal(value);
  if (!text) return std::unexpected(text.error());
  req.body = std::move(*text);
  if (req.Header("Content-Type") == nullptr)
    req.SetHeader("Content-Type", std::string(kJSONContentType));
  return {};
}

// Whether an answer carries a result to decode: status 200 to 299 except 204.
bool ShouldDecode(const Response& resp);

// Decodes the answer into result when ShouldDecode says so. A result that
// cannot be decoded is a failure of the request.
template <class T>
Status DecodeResult(const Response& resp, T& result) {
  if (!ShouldDecode(resp)) return {};
  const std::string* ct = resp.Header("Content-Type");
  if (ct != nullptr && ct->find("xml") != std::string::npos) {
    return Fail("remote: cannot decode an XML answer");
  }
  return json::Unmarshal(resp.body, result);
}

// Sends the request and decodes a 2xx answer into result.
template <class T>
Result<Response> DoJSON(const HTTPClient& client, const Context& ctx, const Request& req,
                        T& result) {
  auto resp = client.Do(ctx, req);
  if (!resp) return resp;
  if (auto st = DecodeResult(*resp, result); !st) return std::unexpected(st.error());
  return resp;
}

// ---- URL helpers shared by the remote clients --------------------------------

// Encodes query pairs with the keys in byte order and the values of one key in
// the order given; unreserved bytes stay, a blank becomes "+", every other
// byte is percent-encoded.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

// The pairs of the encoded query of a URL, decoded ("+" is a blank).
std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view encoded_query);

// Refuses a value that is to fill one path segment by itself when it would
// change the path's meaning ("." and ".."). Every other byte that may not
// stand in a segment, "/" included, is percent-encoded by the URL writer.
Status CheckPathSegment(std::string_view value);

}  // namespace tools::remote
