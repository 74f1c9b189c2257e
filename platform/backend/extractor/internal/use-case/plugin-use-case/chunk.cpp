/*
 * Builds each chunk's JSON text by appending rows straight into one string and hands finished
 * chunks or errors to the LoadStream. ChunkText opens every chunk with the data head and tracks
 * the row count and the open row's first member to place commas. Finish closes a chunk with its
 * tail, moves the string out and starts afresh. The send helpers check the request context first
 * and turn a failed hand-over into the stream's last message, an error.
 */
#include "platform/backend/extractor/internal/use-case/plugin-use-case/chunk.hpp"

#include <algorithm>
#include <string>

#include "tools/core/json.hpp"

namespace extractor::plugin_use_case {

namespace {

constexpr std::string_view kHead = "{\"data\":[";
constexpr std::string_view kTailComplete =
    "],\"progress\":0,\"total\":0,\"complete\":true,\"error\":\"\"}";
constexpr std::string_view kTailPartial =
    "],\"progress\":0,\"total\":0,\"complete\":false,\"error\":\"\"}";

// Extra bytes reserved beyond the expected chunk size, leaving room for what the answer writes
// after the text.
constexpr std::size_t kFramingRoom = 64;

constexpr std::string_view kSendFailed = "module_use_case useCase read sendData failed";

}  // namespace

ChunkText::ChunkText() {
  Start();
}

void ChunkText::Start() {
  json_.clear();
  // With a little room past the last chunk's size: the answer sends a chunk
  // as it is, without a copy, when its closing CRLF fits behind it.
  json_.reserve(std::max(last_size_, kHead.size() + kTailPartial.size()) + kFramingRoom);
  json_ += kHead;
  count_ = 0;
}

void ChunkText::BeginRow() {
  // count_ grows only in EndRow, so rows after the first completed one get a leading comma.
  if (count_ > 0) json_ += ',';
  json_ += '{';
  first_member_ = true;
}

std::string& ChunkText::NextMember() {
  if (!first_member_) json_ += ',';
  first_member_ = false;
  return json_;
}

void ChunkText::EndRow() {
  json_ += '}';
  ++count_;
}

tools::Error UnsupportedValue(std::string_view column, std::string_view value_text) {
  // A value may be megabytes long: its head names it well enough.
  std::string text = "json: unsupported value: ";
  tools::json::AppendExcerpt(text, value_text);
  if (!column.empty()) {
    text += " in column ";
    tools::json::AppendString(text, column);
  }
  return tools::Error(std::move(text));
}

bool ChunkText::Unsupported(std::string_view value_text) {
  return Unsupported("", value_text);
}

bool ChunkText::Unsupported(std::string_view column, std::string_view value_text) {
  return Broken(UnsupportedValue(column, value_text));
}

bool ChunkText::Broken(tools::Error why) {
  error_ = std::move(why);
  return false;
}

Chunk ChunkText::Finish(bool complete) {
  json_ += complete ? kTailComplete : kTailPartial;
  last_size_ = json_.size();
  // Moving json_ out leaves it unspecified, so it is reassigned before Start clears it and
  // reserves again, using the last_size_ just recorded.
  Chunk c{std::move(json_), complete};
  json_ = std::string();
  Start();
  return c;
}

tools::Result<bool> SendData(const tools::Context& ctx, LoadStream& stream, Chunk chunk) {
  if (ctx.Done()) return tools::Fail("context done");
  return stream.Send(ctx, LoadMessage(std::move(chunk)));
}

void SendError(const tools::Context& ctx, LoadStream& stream, tools::Error err) {
  stream.Send(ctx, LoadMessage(std::move(err)));
}

bool SendIfFull(const tools::Context& ctx, LoadStream& stream, ChunkText& chunk,
                std::int64_t limit) {
  // A limit of 0 or less never sends mid-stream. The equality test needs a call after every row,
  // since Count grows by one per row. With limit 2, rows 1 and 3 return true and row 2 sends.
  if (limit <= 0 || chunk.Count() != limit) return true;
  auto sent = SendData(ctx, stream, chunk.Finish(false));
  if (!sent) {
    SendError(ctx, stream, sent.error().Wrap(kSendFailed));
    return false;
  }
  // A false value means the request ended or the writer stopped taking while waiting; the reader
  // stops without sending an error.
  return *sent;
}

void SendLast(const tools::Context& ctx, LoadStream& stream, ChunkText& chunk) {
  if (auto sent = SendData(ctx, stream, chunk.Finish(true)); !sent) {
    SendError(ctx, stream, sent.error().Wrap(kSendFailed));
  }
}

void SendBroken(const tools::Context& ctx, LoadStream& stream, const ChunkText& chunk) {
  SendError(ctx, stream, chunk.error());
}

}  // namespace extractor::plugin_use_case
