/*
 * Tests the chunk text ChunkText builds, the error text for values without JSON form, the
 * hand-over of chunks through a LoadStream (on a reader thread where a receiver is needed), and
 * option merging. AddRow writes one row the way a reader does.
 */
#include "platform/backend/extractor/internal/use-case/plugin-use-case/chunk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/backend/extractor/internal/use-case/plugin-use-case/options.hpp"

namespace extractor::plugin_use_case {
namespace {

// Each member text is appended to the string NextMember returns, after any comma it adds.
void AddRow(ChunkText& c, std::initializer_list<std::string_view> members) {
  c.BeginRow();
  for (auto m : members) c.NextMember() += m;
  c.EndRow();
}

TEST(ChunkText, RowsAndMembersAreCommaSeparatedAndEachChunkStartsEmpty) {
  ChunkText c;
  AddRow(c, {R"("a":1)", R"("b":"x")"});
  // An empty row still counts and encodes as {}.
  AddRow(c, {});
  EXPECT_EQ(c.Count(), 2);
  Chunk first = c.Finish(false);
  EXPECT_EQ(first.Json,
            R"({"data":[{"a":1,"b":"x"},{}],"progress":0,"total":0,"complete":false,"error":""})");
  EXPECT_FALSE(first.Complete);
  EXPECT_EQ(c.Count(), 0);
  // A chunk finished with no rows still has the full frame around an empty data array.
  Chunk last = c.Finish(true);
  EXPECT_EQ(last.Json, R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})");
  EXPECT_TRUE(last.Complete);
}

TEST(ChunkText, UnsupportedNamesTheValueAndItsColumn) {
  ChunkText c;
  EXPECT_FALSE(c.Unsupported("+Inf"));
  EXPECT_EQ(c.error().Text(), "json: unsupported value: +Inf");
  EXPECT_FALSE(c.Unsupported("amount \"x\"", "NaN"));
  // The column is written as a JSON string, so its own quotes are escaped.
  EXPECT_EQ(c.error().Text(), "json: unsupported value: NaN in column \"amount \\\"x\\\"\"");
}

TEST(LoadStreamSend, FullChunksGoOverAtTheLimitAndTheLastOneIsComplete) {
  auto ctx = tools::Context::Background();
  LoadStream stream;
  std::vector<LoadMessage> got;
  // Send returns only once the other side takes the message, so the reader runs on its own thread
  // while this one receives.
  std::thread reader([&] {
    ChunkText c;
    for (int i = 0; i < 3; ++i) {
      AddRow(c, {R"("n":0)"});
      if (!SendIfFull(ctx, stream, c, 2)) return;
    }
    SendLast(ctx, stream, c);
  });
  // Three rows with limit 2 give one full chunk at the second row, then the third row in the
  // complete last chunk.
  for (int i = 0; i < 2; ++i) got.push_back(*stream.Receive(ctx));
  reader.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(std::get<Chunk>(got[0]).Complete);
  EXPECT_THAT(std::get<Chunk>(got[0]).Json, testing::StartsWith(R"({"data":[{"n":0},{"n":0}])"));
  EXPECT_TRUE(std::get<Chunk>(got[1]).Complete);
  EXPECT_THAT(std::get<Chunk>(got[1]).Json, testing::StartsWith(R"({"data":[{"n":0}])"));
}

TEST(LoadStreamSend, NoLimitKeepsEveryRowInOneChunk) {
  auto ctx = tools::Context::Background();
  LoadStream stream;
  ChunkText c;
  for (int i = 0; i < 3; ++i) {
    AddRow(c, {});
    // A limit of 0 never sends, so nothing waits for a receiver.
    EXPECT_TRUE(SendIfFull(ctx, stream, c, 0));
  }
  EXPECT_EQ(c.Count(), 3);
}

TEST(LoadStreamSend, AClosedStreamStopsTheReader) {
  auto ctx = tools::Context::Background();
  LoadStream stream;
  stream.Close();
  ChunkText c;
  AddRow(c, {});
  // A closed stream makes SendIfFull return false, which stops the reader.
  EXPECT_FALSE(SendIfFull(ctx, stream, c, 1));
}

TEST(LoadStreamSend, AnEndedRequestSendsNothing) {
  auto [ctx, cancel] = tools::Context::Background().WithCancel();
  // The context ends before any send, so SendData fails without touching the stream.
  cancel();
  LoadStream stream;
  auto sent = SendData(ctx, stream, Chunk{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "context done");
  ChunkText c;
  AddRow(c, {});
  EXPECT_FALSE(SendIfFull(ctx, stream, c, 1));
}

TEST(LoadStreamSend, ABrokenChunkEndsTheStreamWithItsError) {
  auto ctx = tools::Context::Background();
  LoadStream stream;
  std::thread reader([&] {
    ChunkText c;
    AddRow(c, {R"("x":1)"});
    c.Unsupported("x", "NaN");
    SendBroken(ctx, stream, c);
  });
  auto msg = stream.Receive(ctx);
  reader.join();
  ASSERT_TRUE(msg);
  const auto* err = std::get_if<tools::Error>(&*msg);
  ASSERT_NE(err, nullptr) << "the rows before the value are not sent";
  EXPECT_EQ(err->Text(), "json: unsupported value: NaN in column \"x\"");
}

TEST(Options, ApplyOptionsSkipsEmptyOnesAndKeepsTheLastLogger) {
  // A deleter that does nothing lets the shared pointer refer to the standard logger without
  // owning it.
  auto a = std::shared_ptr<const tools::logging::Logger>(&tools::logging::StdLog(),
                                                         [](const tools::logging::Logger*) {});
  // A null logger and an empty Option leave the logger as it was; with no options it stays null.
  Options o = ApplyOptions({WithLogger(nullptr), Option(), WithLogger(a)});
  EXPECT_EQ(o.logger, a);
  EXPECT_FALSE(ApplyOptions({}).logger);
}

}  // namespace
}  // namespace extractor::plugin_use_case
