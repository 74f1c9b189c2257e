#pragma once
// What both extractors' load-data readers share: the JSON text of a chunk,
// built row by row straight from the values, and the hand-over of chunks and
// errors on the LoadStream.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/backend/extractor/internal/use-case/plugin-use-case/interface.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace extractor::plugin_use_case {

// The JSON text of one chunk: {"data":[rows],"progress":0,"total":0,
// "complete":...,"error":""}. A reader writes each row as BeginRow, then for
// every member NextMember and its `"key":value`, then EndRow.
class ChunkText {
 public:
  ChunkText();

  // Opens the next row object.
  void BeginRow();
  // Starts the next member of the open row and returns the text to append
  // its `"key":value` to (or several members, joined by commas).
  std::string& NextMember();
  // Closes the open row.
  void EndRow();
  // Records why a row cannot be written; the chunk is broken from then on
  // and error() says why. Always false, for the reader's Add to return.
  bool Broken(tools::Error why);
  // Records that a value has no JSON form (value_text shows it, column names
  // where it stands when given), as Broken does.
  bool Unsupported(std::string_view value_text);
  bool Unsupported(std::string_view column, std::string_view value_text);

  // Room for a chunk of about this many bytes (all rows of a result held
  // whole), so that it grows without being copied on the way.
  void Reserve(std::size_t bytes) { json_.reserve(bytes); }

  std::int64_t Count() const { return count_; }
  const tools::Error& error() const { return error_; }
  // Closes the chunk and hands it out; the next one starts empty.
  Chunk Finish(bool complete);

 private:
  void Start();

  std::string json_;
  // The size of the last chunk, reserved for the next (rows tend to be alike).
  std::size_t last_size_ = 0;
  std::int64_t count_ = 0;
  bool first_member_ = true;
  tools::Error error_{""};
};

// Hands one chunk over: "context done" when the request has already ended;
// false when it ended (or the writer stopped taking) while waiting, and the
// chunk is dropped.
tools::Result<bool> SendData(const tools::Context& ctx, LoadStream& stream, Chunk chunk);
// Hands the error over that ends the stream.
void SendError(const tools::Context& ctx, LoadStream& stream, tools::Error err);

// After a row was added: hands the chunk over once it holds limit rows
// (limit > 0). False when the reader must stop: the request ended or the
// hand-over failed (the failure is then sent as the last message).
bool SendIfFull(const tools::Context& ctx, LoadStream& stream, ChunkText& chunk,
                std::int64_t limit);
// The last message: the rest of the rows in a chunk marked complete.
void SendLast(const tools::Context& ctx, LoadStream& stream, ChunkText& chunk);
// The last message after a value without JSON form: the chunk's error, which
// the writer sends as the stream's error chunk. The rows before it are dropped.
void SendBroken(const tools::Context& ctx, LoadStream& stream, const ChunkText& chunk);

// The error for a value that has no JSON form (NaN, an infinity): it names the
// value as an error quotes outside text (json::AppendExcerpt: its first 64
// bytes and "..." when it is longer) and, when given, its column.
tools::Error UnsupportedValue(std::string_view column, std::string_view value_text);

}  // namespace extractor::plugin_use_case
