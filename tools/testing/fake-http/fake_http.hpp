#pragma once
// FakeHttpServer: an in-process HTTP/1.1 server on loopback for tests of the
// remote clients. It stands in for the platform services (discovery, manager,
// dashboard) and for Druid's HTTP interface.
//
//   auto srv = tools::testing::FakeHttpServer::Start();
//   srv->Route("GET", "/api/v1/discovery/manager", {.status = 200, .body =
//   R"({"back_url":"..."})"}); srv->Enqueue("GET", "/status", {.status = 500});   // answered once,
//   before the route
//   ... point the client at srv->BaseUrl() ...
//   auto reqs = srv->Requests();                         // what the client sent, in order
//
// Answers are chosen per request, first match wins:
//   1. the oldest queued answer (Enqueue) for the method and path;
//   2. the answer of the route (Route) for the method and path;
//   3. the handler (SetHandler), which sees every request;
//   4. otherwise 404 Not Found with an empty body.
// The method "" matches any method. Paths are compared without the query.
//
// Every request is recorded before it is answered (method, target, path,
// query, headers in order, body and the connection it came on). A delay holds
// the answer back; Stop ends every delay at once, closes every connection and
// joins the server's threads. All operations are safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools::testing {

struct FakeResponse {
  int status = 200;
  // Reason phrase of the status line; the standard one when empty.
  std::string reason{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Wait this long before answering (ends early when the server stops).
  std::chrono::milliseconds delay{0};
  // Close the connection without any answer (after the delay).
  bool drop = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string path;    // target without the query, still percent-encoded
  std::string query;   // text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Requests that came on the same connection share this number.
  std::uint64_t connection = 0;

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  // Listens on 127.0.0.1 on an ephemeral port and serves at once.
  static std::unique_ptr<FakeHttpServer> Start();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;

  // The answer to every request for method and path from now on.
  void Route(std::string method, std::string path, FakeResponse response);
  // One answer, used once, before the route's; queued answers go in order.
  void Enqueue(std::string method, std::string path, FakeResponse response);
  // The answer to requests that no queue or route takes.
  void SetHandler(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Number of connections accepted so far.
  std::size_t ConnectionCount() const;
  void ClearRequests();
  // Waits until at least n requests were recorded; false after the timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving; idempotent. The destructor calls it.
  void Stop();

  struct Impl;

 private:
  explicit FakeHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::testing
