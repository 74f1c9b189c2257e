#include "platform/backend/extractor/internal/use-case/plugin-use-case/reader.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace extractor::plugin_use_case {

namespace {

constexpr std::string_view kReadFailed = "module_use_case useCase read failed";

// A running reader and the stream it feeds. Whoever ends it (the last holder
// of the stream) ends the reader's context first, so the join never waits on
// the back end; the stream outlives the thread that writes to it.
struct Reader {
  LoadStream stream;
  tools::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  std::thread thread;

  ~Reader() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }
};

// The deleter of the stream's handle: it holds the reader, so the handle's
// last holder ends and joins it, and WaitReaderEnded finds it.
struct ReaderOwner {
  std::shared_ptr<Reader> reader;
  void operator()(LoadStream*) { reader.reset(); }
};

}  // namespace

void StreamRows(const tools::Context& ctx, LoadStream& stream, RowSource& source, ChunkText& chunk,
                std::int64_t limit) {
  for (;;) {
    auto next = source.Next(ctx);
    if (!next) {
      if (ctx.Done()) return;
      // The rows ended on an error: the stream ends with it, never as
      // complete.
      return SendError(ctx, stream, next.error());
    }
    if (!*next) {
      source.Done();
      return SendLast(ctx, stream, chunk);
    }
    if (ctx.Done()) return;
    // A row that cannot be written: its error is the last message.
    if (!source.AddTo(ctx, chunk)) return SendBroken(ctx, stream, chunk);
    if (!SendIfFull(ctx, stream, chunk, limit)) return;
  }
}

void ReadGuarded(const tools::Context& ctx, LoadStream& stream,
                 const std::function<void()>& read) noexcept {
  try {
    try {
      read();
    } catch (const std::exception& e) {
      SendError(ctx, stream, tools::Error(std::string(kReadFailed) + ": " + e.what()));
    } catch (...) {
      SendError(ctx, stream, tools::Error(std::string(kReadFailed) + ": unknown exception"));
    }
  } catch (...) {
    // Not even the error could be handed over: the request's context still
    // ends the writer's wait.
  }
}

std::shared_ptr<LoadStream> StartReader(const tools::Context& ctx, ReadFunc read) {
  auto reader = std::make_shared<Reader>();
  auto [rctx, cancel] = ctx.WithCancel();
  reader->cancel = cancel;
  // The thread sees the reader by reference only: the handle's holders own it.
  Reader* r = reader.get();
  reader->thread = std::thread([r, rctx, read = std::move(read)] {
    ReadGuarded(rctx, r->stream, [&] { read(rctx, r->stream); });
    std::lock_guard lock(r->mu);
    r->ended = true;
    r->cv.notify_all();
  });
  LoadStream* stream = &reader->stream;
  return std::shared_ptr<LoadStream>(stream, ReaderOwner{std::move(reader)});
}

bool WaitReaderEnded(const std::shared_ptr<LoadStream>& stream, const tools::Context& ctx) {
  const auto* owner = std::get_deleter<ReaderOwner>(stream);
  if (owner == nullptr || !owner->reader) return true;
  Reader& r = *owner->reader;
  std::unique_lock lock(r.mu);
  return ctx.Wait(r.cv, lock, [&] { return r.ended; });
}

}  // namespace extractor::plugin_use_case
