/*
 * Drives the server over real sockets with ServerFixture and a Client that writes raw bytes. One
 * test sends a 5 MiB JSON body after an Expect: 100-continue exchange, then reuses the same
 * connection. The other checks that oversized headers (431), oversized declared bodies (413) and
 * non-HTTP input (400) are refused before any handler runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "tools/http/http_test_support.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// The handler answers with the sizes of these members, so the 5 MiB payload is never echoed back.
struct Big {
  std::string Payload;
  std::vector<std::int64_t> Numbers;
};
inline auto JsonFields(std::type_identity<Big>) {
  return std::tuple{json::Field("payload", &Big::Payload), json::Field("numbers", &Big::Numbers)};
}

TEST(HttpServer, AcceptsFiveMegabyteJsonBodyAndKeepsConnection) {
  auto e = NewEngine();
  e->POST("/big", [](RequestContext& c) {
    Big b;
    if (auto st = c.BindJSON(b); !st) {
      c.String(400, st.error().Text());
      return;
    }
    c.String(200, fmt::format("{} {}", b.Payload.size(), b.Numbers.size()));
  });
  ServerFixture f(e);
  std::string payload(5 * 1024 * 1024, 'x');
  std::string body = R"({"numbers":[1,2,3],"payload":")" + payload + "\"}";
  Client c(f.Port());
  ASSERT_TRUE(c.Connected());
  // curl asks for permission before large bodies; it must not cost a pause.
  ASSERT_TRUE(
      c.Send(fmt::format("POST /big HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                         "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                         body.size())));
  ASSERT_TRUE(c.ReadUntil("100 Continue\r\n\r\n"));
  // The interim 100 Continue is cleared from the buffer, so ReadResponse starts at the final
  // answer.
  c.Buffer().clear();
  ASSERT_TRUE(c.Send(body));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  // The expected answer is "5242880 3": 5 * 1024 * 1024 payload bytes and three numbers.
  EXPECT_EQ(r.body, fmt::format("{} 3", payload.size()));
  // The same connection serves the next request.
  ASSERT_TRUE(
      c.Send(fmt::format("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{{}}")));
  auto r2 = c.ReadResponse();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "0 0");
}

TEST(HttpServer, RefusesOversizedHeaderWith431AndBodyWith413) {
  auto e = NewEngine();
  // calls is atomic because handlers run on server threads.
  std::atomic<int> calls{0};
  e->GET("/", [&](RequestContext& c) {
    ++calls;
    c.String(200, "ok");
  });
  e->POST("/", [&](RequestContext& c) {
    ++calls;
    c.String(200, "ok");
  });
  ServerConfig cfg;
  cfg.max_header_size_mib = 2;  // not the default, which is 1 MiB
  static_assert(kDefaultMaxHeaderBytes == (1 << 20));
  cfg.max_body_bytes = 1 << 20;
  ServerFixture f(e, cfg);
  {
    // Just under the limit passes.
    Client c(f.Port());
    // (2 << 20) is 2 MiB. Being 1000 bytes under it leaves room for the other header lines, while
    // 10 bytes over it must give 431.
    ASSERT_TRUE(c.Send(Get("/", "X-Big: " + std::string((2 << 20) - 1000, 'a') + "\r\n")));
    EXPECT_EQ(c.ReadResponse().status, 200);
  }
  {
    Client c(f.Port());
    c.Send(Get("/", "X-Big: " + std::string((2 << 20) + 10, 'a') + "\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  }
  {
    Client c(f.Port());
    // Only the head is sent. A declared 2 MiB body is over the 1 MiB max_body_bytes, so the
    // request is refused with 413 from the header alone.
    c.Send(fmt::format("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", (2 << 20)));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 413);
  }
  {
    Client c(f.Port());
    c.Send("NOT-HTTP\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().status, 400);
  }
  // Only the first request reaches a handler.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace tools::http
