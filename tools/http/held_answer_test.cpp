#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/http/http_test_support.hpp"
#include "tools/testing/failing-alloc/failing_alloc.hpp"

namespace tools::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Answers far larger than the socket buffers of a client that does not read.
const std::string kOwned(8 << 20, 'o');
const std::string kShared(8 << 20, 's');

// While clients are slow to take their answers, the server holds each answer
// once at most (the copy the connection writes from), and bytes that outlive
// it (StaticData) not at all: every connection is served from them.
TEST(HttpServer, AnswersWaitingForSlowClientsAreHeldOnceAtMost) {
  auto e = NewEngine();
  e->GET("/owned", [](RequestContext& c) { c.Data(200, "application/octet-stream", kOwned); });
  e->GET("/shared",
         [](RequestContext& c) { c.StaticData(200, "application/octet-stream", kShared); });
  // A streamed answer whose parts the handler gives away, each with room for
  // its framing, as the load-data chunks are.
  e->GET("/owned-chunks", [](RequestContext& c) {
    c.Header("Content-Type", "application/octet-stream");
    for (std::size_t at = 0; at < kOwned.size(); at += kOwned.size() / 2) {
      std::string part;
      part.reserve(kOwned.size() / 2 + 64);
      part.append(kOwned, at, kOwned.size() / 2);
      if (!c.WriteOwnedChunk(std::move(part))) return;
    }
  });
  e->GET("/inline-shared", kNonBlocking,
         [](RequestContext& c) { c.StaticData(200, "application/octet-stream", kShared); });
  ServerFixture f(e);
  struct Case {
    std::string target;
    const std::string* body;
    std::size_t held_each;  // blocks of 1 MiB or more, per waiting answer
  };
  const std::vector<Case> cases = {
      {"/owned", &kOwned, 1},
      // The part itself, not a copy of it beside it.
      {"/owned-chunks", &kOwned, 1},
      {"/shared", &kShared, 0},
      // Collected whole on the I/O thread, then written from that one copy.
      {"/inline-shared", &kShared, 1},
  };
  constexpr int kClients = 3;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    tools::testing::CountAllocationsFrom(1 << 20);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Client>(f.Port(), 30s, 4096));
      ASSERT_TRUE(clients.back()->Send(Get(tc.target)));
      // Bytes of the answer have left: it waits in the server as long as the
      // client does not read on.
      ASSERT_TRUE(clients.back()->ReadUntil("\r\n\r\n"));
    }
    EXPECT_EQ(tools::testing::CountedAllocations(), tc.held_each * kClients);
    for (auto& c : clients) {
      auto r = c->ReadResponse();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == *tc.body) << r.body.size() << " bytes";
    }
    tools::testing::CountAllocationsFrom(0);
  }
}

}  // namespace
}  // namespace tools::http
