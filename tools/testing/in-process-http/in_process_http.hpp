#pragma once
// Serving one request in-process, without sockets: for tests of handlers and
// middleware (the whole chain runs as under the server).

#include <string>
#include <string_view>

#include "tools/core/context.hpp"
#include "tools/http/request_context.hpp"
#include "tools/http/router.hpp"

namespace tools::http {

struct RecordedResponse {
  int status = 0;
  Headers headers;
  std::string body;  // de-chunked
  bool chunked = false;
  std::string raw;  // the bytes as they would go on the wire
};

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  Headers headers{};
  std::string body{};
  std::string remote_addr = "192.0.2.1:12345";
  Context ctx{};  // the base context of the request
};

RecordedResponse ServeForTest(Handler& handler, TestRequest req);

}  // namespace tools::http
