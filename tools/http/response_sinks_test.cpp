/*
 * Checks that a chunked answer streams: the handler sends the status and headers with Flush, then
 * writes each chunk only after the client has read the one before. The two sides take turns
 * through a Rendezvous, so a sink that held chunks back would stall the test.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tools/core/rendezvous.hpp"
#include "tools/http/http_test_support.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

TEST(HttpServer, StreamedChunksArriveBeforeTheNextIsProduced) {
  auto e = NewEngine();
  Rendezvous<int> go;
  std::atomic<bool> gone_seen{false};
  e->POST("/stream", [&](RequestContext& c) {
    c.Header("Content-Type", "application/x-ndjson");
    c.Header("Cache-Control", "no-cache");
    c.Header("Connection", "keep-alive");
    c.Header("Transfer-Encoding", "chunked");
    c.Status(200);
    ASSERT_TRUE(c.Flush());
    for (int i = 1; i <= 3; ++i) {
      // Wait for the client to confirm the previous chunk arrived.
      auto [ctx, cancel] = c.Ctx().WithTimeout(5s);
      // Each chunk waits up to five seconds for the client's turn; on timeout or cancellation the
      // handler returns without writing more.
      if (!go.Receive(ctx)) return;
      ASSERT_TRUE(c.WriteChunk(fmt::format("{{\"n\":{}}}", i)));
    }
    gone_seen = c.ClientGone();
  });
  ServerFixture f(e);
  Client c(f.Port());
  ASSERT_TRUE(c.Send("POST /stream HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));  // status and headers before any chunk
  EXPECT_NE(c.Buffer().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(c.Buffer().find("Content-Type: application/x-ndjson"), std::string::npos);
  EXPECT_NE(c.Buffer().find("Transfer-Encoding: chunked"), std::string::npos);
  for (int i = 1; i <= 3; ++i) {
    // Handing over i releases chunk i, which must then be read before the next is released.
    ASSERT_TRUE(go.Send(Context::Background(), i));
    ASSERT_TRUE(c.ReadUntil(fmt::format("{{\"n\":{}}}\r\n", i)))
        << "chunk " << i << " did not arrive";
  }
  // The zero-length chunk that ends the body must follow the third.
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));
  // The client stayed connected, so ClientGone read false after the last chunk.
  EXPECT_FALSE(gone_seen.load());
}

}  // namespace
}  // namespace tools::http
