#include "tools/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>

#include "tools/http/http_test_support.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// A body's memory follows the bytes that arrived, never the length the
// client announced.
TEST(HttpRequestParser, BodyGrowsWithTheBytesThatArrive) {
  struct Case {
    std::string name;
    std::string head;
    std::string body_bytes;
  };
  const std::vector<Case> cases = {
      {"content length", "Content-Length: 67108864", "x"},
      {"one large chunk", "Transfer-Encoding: chunked", "4000000\r\nx"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req;
    detail::RequestParser p(req);
    p.eager(true);
    p.body_limit(kDefaultMaxBodyBytes);
    std::string bytes = "POST / HTTP/1.1\r\nHost: t\r\n" + tc.head + "\r\n\r\n" + tc.body_bytes;
    std::string_view rest = bytes;
    boost::beast::error_code ec;
    while (!rest.empty()) {
      std::size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      if (ec || n == 0) break;
      rest.remove_prefix(n);
    }
    EXPECT_TRUE(!ec || ec == boost::beast::http::error::need_more) << ec.message();
    EXPECT_FALSE(p.is_done());
    EXPECT_EQ(req.body, "x");
    EXPECT_LT(req.body.capacity(), 64u << 10);
  }
}

// How the server frames request bodies: a request whose length cannot be
// known for certain is refused and its connection closed, so that none of its
// bytes is ever read as a request of its own.
TEST(HttpServer, RequestFramingTable) {
  auto e = NewEngine();
  std::atomic<int> smuggled{0};
  e->POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  e->GET("/next", [&](RequestContext& c) {
    ++smuggled;
    c.String(200, "next");
  });
  ServerFixture f(e);
  const std::string next = Get("/next");
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // header fields after `start`, without the blank line
    std::string body;
    int status;
    std::string answer;  // the body of a 200 answer
    std::string start = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  };
  const std::vector<Case> cases = {
      {"final chunked", "Transfer-Encoding: chunked", chunked_body, 200, "hello"},
      {"chunked in upper case", "Transfer-Encoding: CHUNKED", chunked_body, 200, "hello"},
      {"chunked with a trailer", "Transfer-Encoding: chunked", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello"},
      {"content length", "Content-Length: 5", "hello", 200, "hello"},
      {"gzip alone", "Transfer-Encoding: gzip", next, 400, ""},
      {"identity alone", "Transfer-Encoding: identity", next, 400, ""},
      {"xchunked", "Transfer-Encoding: xchunked", next, 400, ""},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip", next, 400, ""},
      {"chunked twice", "Transfer-Encoding: chunked, chunked", chunked_body, 400, ""},
      {"chunked on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
       chunked_body, 400, ""},
      {"empty coding list", "Transfer-Encoding: ,", next, 400, ""},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1", chunked_body, 400, ""},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked", chunked_body, 501, ""},
      {"gzip then chunked on two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
       chunked_body, 501, ""},
      {"unknown coding then chunked", "Transfer-Encoding: frob, chunked", chunked_body, 501, ""},
      {"chunked and content length", "Transfer-Encoding: chunked\r\nContent-Length: 5",
       chunked_body, 400, ""},
      {"content length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked",
       chunked_body, 400, ""},
      {"gzip and content length", "Transfer-Encoding: gzip\r\nContent-Length: 5", "hello", 400, ""},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6", "hello", 400, ""},
      {"signed length", "Content-Length: +5", "hello", 400, ""},
      {"length not a number", "Content-Length: five", "hello", 400, ""},
      {"bad chunk size", "Transfer-Encoding: chunked", "zz\r\nhello\r\n0\r\n\r\n", 400, ""},
      // A folded line continues the field before it for us, but a front end
      // may read it as a field of its own (or drop it) and frame the request
      // otherwise: it is refused, whatever it holds.
      {"folded transfer coding", "Content-Length: 5\r\nX-A: a\r\n Transfer-Encoding: chunked",
       chunked_body, 400, ""},
      {"folded transfer coding alone", "X-A: a\r\n Transfer-Encoding: chunked", chunked_body, 400,
       ""},
      {"folded content length", "Content-Length:\r\n 31", next, 400, ""},
      {"folded with a tab", "Content-Length: 5\r\nX-A: a\r\n\tb", "hello", 400, ""},
      {"folded onto an empty value", "Content-Length: 5\r\nX-A:\r\n b", "hello", 400, ""},
      {"folded onto the length", "Content-Length: 5\r\n X-A: a", "hello", 400, ""},
      {"blank before the first field", " X-A: a\r\nHost: t\r\nContent-Length: 5", "hello", 400, "",
       "POST /echo HTTP/1.1\r\n"},
      // A request names its host once; HTTP/1.1 must name it.
      {"no host", "Content-Length: 5", "hello", 400, "", "POST /echo HTTP/1.1\r\n"},
      {"two hosts", "Host: u\r\nContent-Length: 5", "hello", 400, ""},
      {"two hosts alike", "Host: t\r\nContent-Length: 5", "hello", 400, ""},
      {"empty host", "Content-Length: 5", "hello", 200, "hello",
       "POST /echo HTTP/1.1\r\nHost:\r\n"},
      {"HTTP/1.0 without host", "Connection: keep-alive\r\nContent-Length: 5", "hello", 200,
       "hello", "POST /echo HTTP/1.0\r\n"},
      {"HTTP/1.0 with two hosts", "Host: t\r\nHost: u\r\nContent-Length: 5", "hello", 400, "",
       "POST /echo HTTP/1.0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smuggled = 0;
    Client cl(f.Port());
    ASSERT_TRUE(cl.Send(c.start + c.head + "\r\n\r\n" + c.body + next));
    auto r = cl.ReadResponse();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer);
      // The connection goes on with the next request.
      EXPECT_EQ(cl.ReadResponse().body, "next");
      EXPECT_EQ(smuggled.load(), 1);
    } else {
      EXPECT_EQ(r.connection, "close");
      EXPECT_TRUE(cl.SeesClose());
      EXPECT_EQ(smuggled.load(), 0);
    }
  }
  {
    // The same refusal for a request read after the client closed its
    // sending side (pipelined behind another).
    smuggled = 0;
    Client cl(f.Port());
    ASSERT_TRUE(
        cl.Send(next + "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + next));
    cl.ShutdownWrite();
    EXPECT_EQ(cl.ReadResponse().body, "next");
    auto r = cl.ReadResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(cl.SeesClose());
    EXPECT_EQ(smuggled.load(), 1);
  }
  {
    // HTTP/1.0 knows no transfer codings: such a message's framing is faulty.
    smuggled = 0;
    Client cl(f.Port());
    ASSERT_TRUE(
        cl.Send("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + next));
    auto r = cl.ReadResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(cl.SeesClose());
    EXPECT_EQ(smuggled.load(), 0);
  }
}

}  // namespace
}  // namespace tools::http
