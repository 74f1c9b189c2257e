#pragma once
// The load-data reader both extractors run: a thread of its own, owned by the
// stream it feeds, that reads rows from the back end and hands them over in
// chunks. Each extractor supplies only how it opens its rows and how it writes
// one row; the loop, the hand-over and the reader's lifetime are here.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/backend/extractor/internal/use-case/plugin-use-case/chunk.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/interface.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace extractor::plugin_use_case {

// The rows of one load, read one at a time.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Moves to the next row: true on a row, false after the last one. An error
  // ends the stream with it, unless ctx has ended (then nothing more is sent).
  virtual tools::Result<bool> Next(const tools::Context& ctx) = 0;
  // Appends the current row to chunk; false when it cannot be written (the
  // chunk is then broken, see ChunkText::Broken): its error is the stream's
  // last message and the rows before it in the chunk are dropped.
  virtual bool AddTo(const tools::Context& ctx, ChunkText& chunk) = 0;
  // Called once every row is in the chunk, before the last chunk goes out.
  virtual void Done() {}
};

// Streams the rows of source into chunks of limit rows (all in one when
// limit <= 0), the last one marked complete, or ends with one error. Returns
// when the last message is handed over or the request has ended.
void StreamRows(const tools::Context& ctx, LoadStream& stream, RowSource& source, ChunkText& chunk,
                std::int64_t limit);

// Runs a reader's body: an exception it lets out (a failed allocation, say)
// ends the stream with an error, not the process.
void ReadGuarded(const tools::Context& ctx, LoadStream& stream,
                 const std::function<void()>& read) noexcept;

// A reader's body: reads on ctx and hands its chunks and its last message to
// stream.
using ReadFunc = std::function<void(const tools::Context& ctx, LoadStream& stream)>;

// Starts read on a thread of its own and returns the stream it feeds at once.
// The reader runs on a context derived from ctx. The stream owns the thread:
// when the last holder lets go of it, the reader's context ends (a reader
// waiting on its back end or on the hand-over returns at once) and the thread
// is joined, so no reader outlives its stream.
std::shared_ptr<LoadStream> StartReader(const tools::Context& ctx, ReadFunc read);

// Waits until the reader feeding stream has returned (true) or ctx ends first
// (false). A stream that no reader of StartReader feeds has nothing to wait
// for.
bool WaitReaderEnded(const std::shared_ptr<LoadStream>& stream, const tools::Context& ctx);

}  // namespace extractor::plugin_use_case
