/*
 * Tests the fake HTTP server through real Beast client connections. One test checks the answer
 * order of queue, route and handler, the drop, and what each request records. The other checks
 * that Stop cuts short an hour-long delayed answer.
 */
#include "tools/testing/fake-http/fake_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace tools::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// One request on a fresh connection; the status, or 0 when the connection closed without an answer.
int Send(const FakeHttpServer& srv, http::verb verb, const std::string& target,
         std::string body = "") {
  // A new io_context and socket on each call give every request its own connection, which is why
  // the recorded connection ids differ.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), srv.Port()});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("X-Test", "1");
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::beast::error_code ec;
  // Read with an error_code: a drop, or a Stop during a delay, closes the connection without a
  // response, and that becomes 0.
  http::read(sock, buf, res, ec);
  return ec ? 0 : res.result_int();
}

TEST(FakeHttpServer, QueuesBeforeRoutesBeforeTheHandlerAndRecordsEverything) {
  auto srv = FakeHttpServer::Start();
  srv->Route("POST", "/a", {.status = 201});
  srv->Enqueue("POST", "/a", {.status = 500});
  srv->Enqueue("", "/a", {.status = 502});
  srv->SetHandler(
      [](const RecordedRequest& r) { return FakeResponse{.status = r.path == "/h" ? 418 : 404}; });
  // The POST queue answers first, then the wildcard queue, then the route; the query does not
  // affect matching on path /a.
  EXPECT_EQ(Send(*srv, http::verb::post, "/a?x=1", "body"), 500);
  EXPECT_EQ(Send(*srv, http::verb::post, "/a", ""), 502);
  EXPECT_EQ(Send(*srv, http::verb::post, "/a", ""), 201);
  EXPECT_EQ(Send(*srv, http::verb::get, "/h", ""), 418);
  srv->Enqueue("GET", "/d", {.drop = true});
  // The request is still recorded before the drop, making five in total.
  EXPECT_EQ(Send(*srv, http::verb::get, "/d", ""), 0);
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/a?x=1");
  EXPECT_EQ(reqs[0].path, "/a");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].body, "body");
  EXPECT_EQ(reqs[0].Header("x-test"), "1");
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
}

TEST(FakeHttpServer, StopEndsADelayedAnswerAtOnce) {
  auto srv = FakeHttpServer::Start();
  srv->Route("GET", "/slow", {.status = 200, .delay = 1h});
  // Runs on its own thread because Send blocks until an answer or a close.
  std::thread client([&] { EXPECT_EQ(Send(*srv, http::verb::get, "/slow"), 0); });
  // Ensures Stop comes while the answer is held in its delay, not before the request has arrived.
  ASSERT_TRUE(srv->WaitForRequests(1, 30s));
  auto start = std::chrono::steady_clock::now();
  srv->Stop();
  client.join();
  // At once, with room for a busy machine; the answer is an hour away.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace tools::testing
