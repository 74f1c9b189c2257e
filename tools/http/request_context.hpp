#pragma once
// The per-request object that handlers and middleware receive.
//
// A RequestContext carries the parsed request, the route's path parameters,
// the handler chain (Next/Abort), a key/value store shared by the chain, the
// errors the handlers recorded, the request's tools::Context (cancellation and
// span) and the response being built. It lives for one request and is used by
// one thread at a time: the thread that runs the chain, a worker, or the I/O
// thread for a kNonBlocking route (until it moves the request to a worker).
//
// Responses: Status/Header set the head; Write appends body bytes. Until the
// head is committed the body is kept in memory and sent whole, with a
// Content-Length, after the handler returns. Flush (or WriteHeaderNow) commits
// the status and headers and sends what was written so far as one chunk of a
// chunked answer; every later Flush sends the bytes written since as one
// chunk and waits until they are on the wire (or the request's Context ends).
// A body that grows past kAutoFlushBytes before any commit is streamed the
// same way, so no answer is ever held in memory whole.

#include <any>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/core/ascii.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"

namespace tools::http {

class RequestContext;
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::size_t kAutoFlushBytes = 64 * 1024;

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The request as received.
struct Request {
  std::string method;
  std::string target;     // as on the request line: raw path and query
  std::string path;       // percent-decoded path
  std::string raw_query;  // the part after "?", undecoded; empty when none
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;
  std::string remote_addr;  // peer "ip:port" ("[ip]:port" for IPv6)
  bool keep_alive = true;
};

struct PathParam {
  std::string key;
  std::string value;
};

// Parses a query text ("a=1&b=x%20y") into decoded pairs in order; '+' means a
// blank and pairs with a malformed escape are dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

// Describes the path parameters of a record for BindUri:
//   inline auto UriFields(std::type_identity<Req>) {
//     return std::tuple{http::UriField("entity_type", &Req::EntityType), ...};
//   }
template <class C, class M>
struct UriFieldDef {
  std::string_view key;
  M C::*member;
};
template <class C, class M>
constexpr UriFieldDef<C, M> UriField(std::string_view key, M C::*member) {
  return {key, member};
}
template <class T>
concept UriRecord = requires {
  UriFields(std::type_identity<T>{});
};

namespace detail {
// Where a request's answer goes: a server connection or a test recorder.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends bytes of the answer; returns once they are written to the peer or
  // ctx has ended (an error then).
  virtual Status Send(const Context& ctx, std::string bytes) = 0;
  // Sends head and then body, whose bytes outlive the server: a sink that can
  // writes them from where they are, never copied.
  virtual Status SendStatic(const Context& ctx, std::string head, std::string_view body) {
    head.append(body);
    return Send(ctx, std::move(head));
  }
  // Sends head and then body: a sink that can writes body from where it is,
  // never copied.
  virtual Status SendParts(const Context& ctx, std::string head, std::string body) {
    head.append(body);
    return Send(ctx, std::move(head));
  }
  // True once the peer's connection is known to be closed.
  virtual bool ClientGone() const = 0;
  // True when the connection will be closed after this answer (shutdown).
  virtual bool Closing() const { return false; }
  // True when the chain runs on the server's I/O thread.
  virtual bool OnIOThread() const { return false; }
};
}  // namespace detail

class RequestContext {
 public:
  // Built by the server (or the test recorder) for each request.
  RequestContext(Request req, Context ctx, detail::ResponseSink* sink);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // ---- request ---------------------------------------------------------
  const Request& Req() const { return req_; }
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  const std::string& RawQuery() const { return req_.raw_query; }
  // The pattern of the matched route ("/api/v1/:id"); empty when none matched.
  const std::string& FullPath() const { return *full_path_; }
  std::string GetHeader(std::string_view name) const { return req_.headers.Get(name); }
  // The cookie's value, percent-decoded; empty when absent or malformed.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The first value of the query parameter, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  // A path parameter of the matched route (":id" -> Param("id")); "" when absent.
  std::string Param(std::string_view key) const;
  const std::vector<PathParam>& Params() const { return params_; }
  // X-Forwarded-For (left-most address), then X-Real-IP, then the peer address.
  std::string ClientIP() const;
  // The whole request body.
  const std::string& Body() const { return req_.body; }

  // Decodes the JSON body into rec (tools::json rules). Errors never quote the body.
  template <class T>
  tools::Status BindJSON(T& rec) const {
    if (req_.body.empty()) return Fail("invalid request: empty body");
    return json::Unmarshal(req_.body, rec);
  }
  // Fills rec's declared uri members from the path parameters. A parameter
  // that is absent leaves its member as it is.
  template <UriRecord T>
  tools::Status BindUri(T& rec) const;

  // ---- chain -----------------------------------------------------------
  // Runs the rest of the chain; returns when it has run (or been aborted).
  void Next();
  // Stops the chain: handlers after the current one do not run.
  void Abort();
  void AbortWithStatus(int status);
  template <class T>
  void AbortWithStatusJSON(int status, const T& rec) {
    Abort();
    JSON(status, rec);
  }

  // ---- store and errors ------------------------------------------------
  void Set(std::string key, std::any value) {
    keys_.insert_or_assign(std::move(key), std::move(value));
  }
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  const std::map<std::string, std::any, std::less<>>& Keys() const { return keys_; }

  // Records an error of the request (the request log reports them).
  void AddError(Error err) { errors_.push_back(std::move(err)); }
  const std::vector<Error>& Errors() const { return errors_; }

  // ---- tools::Context ---------------------------------------------------
  // The request's Context: derived from the server's base context; ends when
  // the client leaves, the base context ends, or the handler chain returned.
  const Context& Ctx() const { return ctx_; }
  // Replaces it by a context derived from it (a middleware adding a span).
  void SetCtx(Context ctx) { ctx_ = std::move(ctx); }

  // ---- response ----------------------------------------------------------
  // Sets the status (ignored once body bytes were written or the head committed).
  void Status(int status);
  // The status set so far; 200 when none was set.
  int StatusCode() const { return status_; }
  Headers& ResponseHeader() { return resp_headers_; }
  const Headers& ResponseHeader() const { return resp_headers_; }
  // Sets a response header; an empty value removes it.
  void Header(std::string_view name, std::string_view value);

  // Writes rec as compact JSON with content type "application/json; charset=utf-8".
  template <class T>
  void JSON(int status, const T& rec) {
    auto body = json::Marshal(rec);
    if (!body) {
      AddError(body.error().Wrap("http RequestContext JSON Marshal failed"));
      Status(500);
      return;
    }
    Render(status, kContentTypeJSON, *body);
  }
  void Data(int status, std::string_view content_type, std::string_view data) {
    Render(status, content_type, data);
  }
  void String(int status, std::string_view text) { Render(status, kContentTypeText, text); }
  // Data whose bytes outlive the server (static storage, such as the API
  // page's embedded files): when it is the whole answer, it is sent from
  // where it is, so every connection waiting for it shares that one copy.
  // Bytes written around it are sent as by Data.
  void StaticData(int status, std::string_view content_type, std::string_view bytes);

  // Appends body bytes (see the header comment for when they leave).
  tools::Status Write(std::string_view bytes);
  // Commits the head if needed and sends the bytes written since the last
  // flush as one chunk; returns once they are on the wire or the Context ended.
  tools::Status Flush();
  // Commits the status and headers and sends them at once.
  tools::Status WriteHeaderNow() { return Flush(); }
  // Write followed by Flush.
  tools::Status WriteChunk(std::string_view bytes);
  // WriteChunk of bytes the answer may keep: a large part, written when
  // nothing else is pending, is sent from where it lies instead of copied.
  tools::Status WriteOwnedChunk(std::string bytes);
  bool Committed() const { return committed_; }
  // True once a status was sent or body bytes were written.
  bool Written() const { return committed_ || size_ >= 0; }
  // Body bytes written so far; -1 when nothing was written.
  std::int64_t Size() const { return size_; }
  // True once the server noticed that the client's connection closed.
  bool ClientGone() const;

  // ---- routes that never block -------------------------------------------
  // True while the chain runs on the server's I/O thread (a kNonBlocking
  // route): it must not wait, lock or log there.
  bool OnIOThread() const { return sink_ != nullptr && sink_->OnIOThread(); }
  // On the I/O thread: stops the chain and hands the request to a worker,
  // where its whole chain runs again; nothing this run wrote is sent. For a
  // failure that must be reported or a reading that would have to wait.
  // Elsewhere it does nothing.
  void MoveToWorker() {
    if (!OnIOThread()) return;
    moved_to_worker_ = true;
    Abort();
  }
  bool MovedToWorker() const { return moved_to_worker_; }

  // Calls fn with every piece of body bytes as it is written (before it is
  // sent). Used by the request log to capture the answer.
  void ObserveBody(std::function<void(std::string_view)> fn) {
    observers_.push_back(std::move(fn));
  }

  // ---- used by the router and the server ---------------------------------
  // full_path (null for none) and chain must outlive the request: they are
  // the router's own.
  void SetRoute(const std::string* full_path, std::vector<PathParam> params,
                const HandlersChain* chain);
  // True once SetRoute was called.
  bool Routed() const { return chain_ != nullptr; }
  // Where the answer goes; set by the server before the chain runs.
  void SetSink(detail::ResponseSink* sink) { sink_ = sink; }
  // Ends the answer after the chain returned: sends the whole answer, or the
  // rest of a streamed one and its end. Returns false when the connection
  // cannot be reused (answer cut short, closing, HTTP/1.0 stream).
  bool FinishResponse();
  // The error of the last failed send, if any.
  const std::optional<Error>& SendError() const { return send_error_; }
  // Gives up the request as it arrived (the server, to serve it again).
  Request TakeRequest() { return std::move(req_); }

 private:
  void Render(int status, std::string_view content_type, std::string_view data);
  tools::Status SendChunk(bool final, const Context& ctx);
  // Turns a static body into pending bytes (before more are written or sent).
  void CopyStaticBody();
  // Counts body bytes written and shows them to the observers.
  void Count(std::string_view bytes);
  std::string Head(bool chunked, std::optional<std::size_t> content_length) const;
  bool KeepAlive() const;

  Request req_;
  Context ctx_;
  detail::ResponseSink* sink_;
  const std::string* full_path_;
  std::vector<PathParam> params_;
  const HandlersChain* chain_ = nullptr;
  int index_ = -1;
  std::map<std::string, std::any, std::less<>> keys_;
  std::vector<Error> errors_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;

  int status_ = 200;
  Headers resp_headers_;
  std::string pending_;                          // body bytes not yet sent
  std::optional<std::string_view> static_body_;  // StaticData's bytes, not yet sent
  std::int64_t size_ = -1;
  bool committed_ = false;
  bool chunked_ = false;
  bool broken_ = false;  // a send failed: the answer is cut short
  bool moved_to_worker_ = false;
  std::optional<Error> send_error_;
  std::vector<std::function<void(std::string_view)>> observers_;
};

// Payload of a path parameter that does not parse. The error's own text leaves
// the value out; a caller that may show it finds it here.
struct UriParamError {
  std::string key;
  std::string value;
  std::string reason;
};

namespace detail {
Status ParseUriValue(std::string_view key, std::string_view text, std::string& out);
Status ParseUriInt(std::string_view key, std::string_view text, std::int64_t* s, std::uint64_t* u);
Status UriRangeError(std::string_view key, std::string_view text);
template <class I>
requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)Status
    ParseUriValue(std::string_view key, std::string_view text, I& out) {
  std::int64_t wide = 0;
  std::uint64_t uwide = 0;
  Status st = std::is_signed_v<I> ? ParseUriInt(key, text, &wide, nullptr)
                                  : ParseUriInt(key, text, nullptr, &uwide);
  if (!st) return st;
  if constexpr (std::is_signed_v<I>) {
    if (wide < std::numeric_limits<I>::min() || wide > std::numeric_limits<I>::max())
      return UriRangeError(key, text);
    out = static_cast<I>(wide);
  } else {
    if (uwide > std::numeric_limits<I>::max()) return UriRangeError(key, text);
    out = static_cast<I>(uwide);
  }
  return {};
}
}  // namespace detail

template <UriRecord T>
tools::Status RequestContext::BindUri(T& rec) const {
  tools::Status result;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!result) return;
          for (const auto& p : params_) {
            if (p.key == field.key) {
              result = detail::ParseUriValue(field.key, p.value, rec.*(field.member));
              return;
            }
          }
        };
        (one(f), ...);
      },
      UriFields(std::type_identity<T>{}));
  return result;
}

}  // namespace tools::http
