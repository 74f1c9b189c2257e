/*
 * Runs a handler chain against a request built in memory, with no socket. The response writer's
 * bytes go into a recording sink. Those bytes are then parsed back with Boost.Beast, so a test
 * sees the status, headers and de-chunked body as a client on the wire would.
 */
#include "tools/testing/in-process-http/in_process_http.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tools/core/query_escape.hpp"

namespace tools::http {

namespace {
// Only a context error fails a write, and the client is never reported gone. Everything the chain
// sends is therefore appended to `raw`.
class RecordingSink : public detail::ResponseSink {
 public:
  Status Send(const Context& ctx, std::string bytes) override {
    if (auto err = ctx.Err()) return Fail(err->Wrap("http Server Send failed"));
    raw.append(bytes);
    return {};
  }
  bool ClientGone() const override { return false; }
  std::string raw;
};
}  // namespace

RecordedResponse ServeForTest(Handler& handler, TestRequest tr) {
  Request req;
  req.method = tr.method;
  req.target = tr.target;
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  // The path is the target before '?', percent-decoded. If decoding refuses a malformed escape,
  // the undecoded text is kept, so "/a%2G?x" gives the path "/a%2G".
  req.path = PercentDecode(target.substr(0, q), false, MalformedEscape::kRefuse)
                 .value_or(std::string(target.substr(0, q)));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  req.headers = tr.headers;
  req.body = tr.body;
  req.remote_addr = tr.remote_addr;
  RecordingSink sink;
  auto [ctx, cancel] = tr.ctx.WithCancel();
  {
    RequestContext c(std::move(req), ctx, &sink);
    handler.ServeHTTP(c);
    cancel();  // as under the server: the Context ends when the chain returned
    c.FinishResponse();
  }

  RecordedResponse out;
  out.raw = sink.raw;
  namespace bhttp = boost::beast::http;
  bhttp::response_parser<bhttp::string_body> parser;
  // Eager parsing reads the body in the same put, and removing the body limit lets any size
  // through. For HEAD, skip stops the parser from waiting for a body its Content-Length announces.
  parser.eager(true);
  parser.body_limit(boost::none);
  if (tr.method == "HEAD") parser.skip(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(out.raw), ec);
  // A response with neither a length nor chunking ends only at end of input, so EOF is signalled
  // to complete it.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  const auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) out.headers.Add(f.name_string(), f.value());
  out.body = msg.body();
  out.chunked = msg.chunked();
  return out;
}

}  // namespace tools::http
