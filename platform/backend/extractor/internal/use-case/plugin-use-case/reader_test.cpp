#include "platform/backend/extractor/internal/use-case/plugin-use-case/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace extractor::plugin_use_case {
namespace {

using namespace std::chrono_literals;

// Only a fault reaches it.
constexpr auto kBound = 30s;

// Rows 1..rows, one member "n" each; with fail_at, Next fails with "boom"
// when that many rows are read; with hold, it waits for its context to end
// after the last row instead of ending the rows.
struct ScriptedRows : RowSource {
  int rows = 0;
  std::optional<int> fail_at;
  bool hold = false;
  int current = 0;
  std::atomic<int> done{0};
  std::atomic<bool> holding{false};

  tools::Result<bool> Next(const tools::Context& ctx) override {
    if (fail_at && current == *fail_at) return tools::Fail("boom");
    if (current < rows) {
      ++current;
      return true;
    }
    if (!hold) return false;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    holding = true;
    ctx.Wait(cv, lock, [] { return false; });
    return tools::Fail(*ctx.Err());
  }
  bool AddTo(const tools::Context&, ChunkText& chunk) override {
    chunk.BeginRow();
    chunk.NextMember() += "\"n\":" + std::to_string(current);
    chunk.EndRow();
    return true;
  }
  void Done() override { ++done; }
};

// Every message of the stream up to its last one (a complete chunk or an
// error), or up to the bound.
std::vector<LoadMessage> ReceiveAll(LoadStream& stream) {
  auto [ctx, cancel] = tools::Context::Background().WithTimeout(kBound);
  std::vector<LoadMessage> got;
  while (auto msg = stream.Receive(ctx)) {
    got.push_back(std::move(*msg));
    const auto* chunk = std::get_if<Chunk>(&got.back());
    if (chunk == nullptr || chunk->Complete) break;
  }
  cancel();
  return got;
}

// A reader streaming source's rows in chunks of limit rows.
std::shared_ptr<LoadStream> StreamOf(std::shared_ptr<ScriptedRows> source, std::int64_t limit,
                                     const tools::Context& ctx = tools::Context::Background()) {
  return StartReader(ctx, [source, limit](const tools::Context& rctx, LoadStream& s) {
    ChunkText chunk;
    StreamRows(rctx, s, *source, chunk, limit);
  });
}

// Whether the reader reached the wait of a holding source.
bool Holds(const ScriptedRows& source) {
  for (auto until = std::chrono::steady_clock::now() + kBound;
       !source.holding && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  return source.holding;
}

std::string JsonOf(const LoadMessage& msg) {
  const auto* chunk = std::get_if<Chunk>(&msg);
  return chunk ? chunk->Json : "error: " + std::get<tools::Error>(msg).Text();
}

TEST(StartReader, HandsOverChunksOfLimitRowsTheLastOneComplete) {
  auto source = std::make_shared<ScriptedRows>();
  source->rows = 5;
  auto stream = StreamOf(source, 2);
  auto got = ReceiveAll(*stream);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(JsonOf(got[0]), testing::StartsWith(R"({"data":[{"n":1},{"n":2}],)"));
  EXPECT_THAT(JsonOf(got[0]), testing::HasSubstr(R"("complete":false)"));
  EXPECT_THAT(JsonOf(got[1]), testing::StartsWith(R"({"data":[{"n":3},{"n":4}],)"));
  EXPECT_THAT(JsonOf(got[2]), testing::StartsWith(R"({"data":[{"n":5}],)"));
  EXPECT_TRUE(std::get<Chunk>(got[2]).Complete);
  auto [wait_ctx, cancel] = tools::Context::Background().WithTimeout(kBound);
  EXPECT_TRUE(WaitReaderEnded(stream, wait_ctx));
  EXPECT_EQ(source->done.load(), 1);
}

TEST(StartReader, AnErrorMidStreamIsTheLastMessageAndNothingIsComplete) {
  auto source = std::make_shared<ScriptedRows>();
  source->rows = 5;
  source->fail_at = 3;
  auto stream = StreamOf(source, 2);
  auto got = ReceiveAll(*stream);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(JsonOf(got[0]), testing::StartsWith(R"({"data":[{"n":1},{"n":2}],)"));
  // The third row stays in the unsent chunk: the error ends the stream.
  EXPECT_EQ(JsonOf(got[1]), "error: boom");
  EXPECT_EQ(source->done.load(), 0);
}

TEST(StartReader, AnExceptionOfTheReaderEndsTheStreamWithAnError) {
  auto stream = StartReader(tools::Context::Background(), [](const tools::Context&, LoadStream&) {
    throw std::runtime_error("no memory for the row");
  });
  auto got = ReceiveAll(*stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(JsonOf(got[0]), "error: module_use_case useCase read failed: no memory for the row");
}

// The last holder of the stream ends the reader's context and joins its
// thread, even while the reader waits on its back end.
TEST(StartReader, LettingGoOfTheStreamCancelsAndJoinsTheReader) {
  auto source = std::make_shared<ScriptedRows>();
  source->hold = true;
  std::atomic<bool> returned = false;
  auto stream = StartReader(tools::Context::Background(),
                            [source, &returned](const tools::Context& ctx, LoadStream& s) {
                              ChunkText chunk;
                              StreamRows(ctx, s, *source, chunk, 0);
                              returned = true;
                            });
  ASSERT_TRUE(Holds(*source)) << "the reader never waited on its rows";
  auto let_go =
      std::async(std::launch::async, [stream = std::move(stream)]() mutable { stream.reset(); });
  ASSERT_EQ(let_go.wait_for(kBound), std::future_status::ready) << "the reader was not ended";
  EXPECT_TRUE(returned) << "the stream let go before its reader's thread ended";
}

// The request's context ending ends the reader, which sends nothing more.
TEST(StartReader, TheRequestEndingEndsTheReader) {
  auto source = std::make_shared<ScriptedRows>();
  source->rows = 1;
  source->hold = true;
  auto [ctx, cancel] = tools::Context::Background().WithCancel();
  auto stream = StreamOf(source, 0, ctx);
  ASSERT_TRUE(Holds(*source)) << "the reader never waited on its rows";
  cancel();
  auto [wait_ctx, wait_cancel] = tools::Context::Background().WithTimeout(kBound);
  EXPECT_TRUE(WaitReaderEnded(stream, wait_ctx));
  auto [probe, probe_cancel] = tools::Context::Background().WithTimeout(100ms);
  EXPECT_FALSE(stream->Receive(probe)) << "an ended request got a message";
}

}  // namespace
}  // namespace extractor::plugin_use_case
