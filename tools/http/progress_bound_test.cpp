#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "tools/http/http_test_support.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// A client that stops sending its request, or stops reading its answer, is
// dropped after the progress bound, while one that is slow but keeps moving is
// served, other clients are served meanwhile, and an idle keep-alive
// connection stays.
TEST(HttpServer, SlowClientsAreDroppedAfterTheProgressBound) {
  using SteadyClock = std::chrono::steady_clock;
  // Long beside the 100 ms gaps of the clients that keep moving, so that a
  // busy machine pausing one of them cannot pass for a stall.
  constexpr auto kBound = 3s;
  auto e = NewEngine();
  e->GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  e->POST("/echo", [](RequestContext& c) { c.String(200, c.Body()); });
  // Answers far larger than what the socket buffers hold: the writes stall
  // while the client does not read.
  std::promise<SteadyClock::time_point> big_gave_up;
  std::promise<SteadyClock::time_point> stream_gave_up;
  e->GET("/big", [&](RequestContext& c) {
    c.Status(200);
    if (!c.Write(std::string(32 << 20, 'b'))) big_gave_up.set_value(SteadyClock::now());
  });
  e->GET("/stream", [&](RequestContext& c) {
    const std::string chunk(64 << 10, 's');
    for (int i = 0; i < 4096; ++i) {
      if (!c.WriteChunk(chunk)) {
        stream_gave_up.set_value(SteadyClock::now());
        return;
      }
    }
  });
  // Ordinary answers, written whole once the handler has returned, from a
  // worker and from the I/O thread.
  const std::string file(2 << 20, 'f');
  e->GET("/file", [&](RequestContext& c) { c.Data(200, "application/javascript", file); });
  e->GET("/inline-file", kNonBlocking,
         [&](RequestContext& c) { c.Data(200, "application/javascript", file); });
  ServerConfig cfg;
  cfg.progress_timeout = kBound;
  cfg.io_threads = 1;  // no slow client holds it
  ServerFixture f(e, cfg);

  Client idle(f.Port(), 30s);
  ASSERT_TRUE(idle.Send(Get("/ok")));
  ASSERT_EQ(idle.ReadResponse().body, "ok");
  const auto idle_since = SteadyClock::now();

  struct Stalled {
    std::string name;
    std::string bytes;  // sent at once, then nothing
  };
  const std::vector<Stalled> stalled = {
      {"head stops", "GET /ok HTTP/1.1\r\nHo"},
      {"head stops after its first byte", "G"},
      {"body never comes", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n"},
      {"body stops", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhel"},
      {"chunked body stops",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe"},
      {"body never comes after 100 Continue",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"},
  };
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<SteadyClock::time_point> sent_at;
  for (const auto& tc : stalled) {
    clients.push_back(std::make_unique<Client>(f.Port(), 30s));
    sent_at.push_back(SteadyClock::now());
    ASSERT_TRUE(clients.back()->Send(tc.bytes)) << tc.name;
  }
  Client big_reader(f.Port(), 30s, 4096);
  const auto big_sent = SteadyClock::now();
  ASSERT_TRUE(big_reader.Send(Get("/big")));
  Client stream_reader(f.Port(), 30s, 4096);
  const auto stream_sent = SteadyClock::now();
  ASSERT_TRUE(stream_reader.Send(Get("/stream")));
  // Clients that ask for ordinary answers, pipelined, and never read any.
  struct NeverReads {
    std::string target;
    std::unique_ptr<Client> client;
    SteadyClock::time_point sent;
  };
  std::vector<NeverReads> never_reads;
  // One answer may fit whole in the server's socket buffer: written, as far as
  // the server can tell, while its bytes never leave.
  for (auto [target, count] : {std::pair{"/file", 20}, std::pair{"/inline-file", 20},
                               std::pair{"/file", 1}, std::pair{"/inline-file", 1}}) {
    auto c = std::make_unique<Client>(f.Port(), 30s, 4096);
    std::string requests;
    for (int i = 0; i < count; ++i) requests += Get(target);
    const auto sent = SteadyClock::now();
    ASSERT_TRUE(c->Send(requests)) << target;
    never_reads.push_back({fmt::format("{} x{}", target, count), std::move(c), sent});
  }

  // A head whose bytes each come well within the bound, but which is not
  // whole within it, is dropped all the same.
  auto trickled_head =
      std::async(std::launch::async, [&]() -> std::optional<SteadyClock::duration> {
        Client c(f.Port(), 30s);
        const auto start = SteadyClock::now();
        for (char ch : Get("/ok")) {
          if (c.ClosedNow() || !c.Send(std::string(1, ch))) return SteadyClock::now() - start;
          std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;  // the whole head went in
      });
  // A body whose bytes each come within the bound is read whole, however long
  // it takes altogether.
  const std::string slow_body(50, 'x');
  auto steady_body = std::async(std::launch::async, [&] {
    Client c(f.Port(), 30s);
    c.Send(fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n",
                       slow_body.size()));
    for (char ch : slow_body) {
      std::this_thread::sleep_for(100ms);
      c.Send(std::string(1, ch));
    }
    return c.ReadResponse();
  });

  {
    // Meanwhile, others are served.
    Client other(f.Port());
    ASSERT_TRUE(other.Send(Get("/ok")));
    EXPECT_EQ(other.ReadResponse().body, "ok");
  }
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(stalled[i].name);
    if (stalled[i].name.ends_with("100 Continue")) {
      ASSERT_TRUE(clients[i]->ReadUntil("100 Continue\r\n\r\n"));
    }
    EXPECT_TRUE(clients[i]->SeesClose());
    EXPECT_GE(SteadyClock::now() - sent_at[i], kBound);
  }
  auto big_future = big_gave_up.get_future();
  ASSERT_EQ(big_future.wait_for(30s), std::future_status::ready);
  EXPECT_GE(big_future.get() - big_sent, kBound);
  auto stream_future = stream_gave_up.get_future();
  ASSERT_EQ(stream_future.wait_for(30s), std::future_status::ready);
  EXPECT_GE(stream_future.get() - stream_sent, kBound);

  for (const auto& nr : never_reads) {
    SCOPED_TRACE(nr.target);
    const auto deadline = SteadyClock::now() + 30s;
    while (ServerSideEstablished(f.Port(), nr.client->LocalPort()) &&
           SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(ServerSideEstablished(f.Port(), nr.client->LocalPort()));
    EXPECT_GE(SteadyClock::now() - nr.sent, kBound);
  }

  auto head_closed_after = trickled_head.get();
  ASSERT_TRUE(head_closed_after.has_value()) << "the trickled head was read";
  EXPECT_GE(*head_closed_after, kBound);
  auto r = steady_body.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, slow_body);

  // Idle for longer than the bound, between requests: still served.
  ASSERT_GT(SteadyClock::now() - idle_since, kBound);
  ASSERT_TRUE(idle.Send(Get("/ok")));
  EXPECT_EQ(idle.ReadResponse().body, "ok");
}

}  // namespace
}  // namespace tools::http
