#include "tools/http/response_sinks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <new>
#include <system_error>

#include "tools/http/session.hpp"

namespace tools::http {

bool Exchange::Closing() const {
  return session->server->Stopping();
}

Status Exchange::Deliver(const Context& ctx, std::string owned, std::string_view shared,
                         std::string body) {
  if (auto err = ctx.Err()) return Fail(err->Wrap("http Server Send failed"));
  // A client that only half-closed still reads: the end of the answer is
  // attempted even after its end of stream (its Context has ended, so
  // streamed writes stop above).
  struct Op {
    std::string owned;
    std::string body;
    std::string_view second;  // shared, or body
    bool done = false;
    beast::error_code ec;
  };
  // First try to hand the bytes to the kernel straight from this thread: a
  // short answer usually fits the socket buffer, and then needs no trip
  // through the I/O thread. The rest (or all, when the buffer is full) goes
  // the asynchronous way, with the write time-out.
  if (!body.empty()) shared = body;
  std::size_t sent = 0;
  switch (session->TrySend(owned, shared, sent)) {
    case Session::TrySendResult::kAll:
      return {};
    case Session::TrySendResult::kFailed: {
      Gone();  // the connection is unusable
      return Fail(fmt::format("http Server Send failed: {}",
                              std::error_code(sent, std::system_category()).message()));
    }
    case Session::TrySendResult::kPartial:
      break;
  }
  auto op = std::make_shared<Op>();
  const std::size_t from_owned = std::min(sent, owned.size());
  op->owned = std::move(owned);
  op->owned.erase(0, from_owned);
  if (body.empty()) {
    op->second = shared.substr(sent - from_owned);
  } else {
    op->body = std::move(body);  // the op's own copy is what the write reads
    op->second = std::string_view(op->body).substr(sent - from_owned);
  }
  auto self = shared_from_this();
  ++session->async_writes;
  try {
    // Asio runs none of it when the start throws.
    asio::co_spawn(
        session->stream.get_executor(),
        [self, op]() -> asio::awaitable<void> {
          beast::error_code ec;
          try {
            ec = co_await self->session->Write(op->owned);
            if (!ec) ec = co_await self->session->Write(op->second);
          } catch (...) {
            // No memory to start a write with: the sender waits for done, and
            // must be told.
            ec = asio::error::no_memory;
          }
          --self->session->async_writes;
          if (ec) self->Gone();  // the connection is unusable
          std::lock_guard lock(self->mu);
          op->done = true;
          op->ec = ec;
          self->cv.notify_all();
        },
        asio::detached);
  } catch (const std::exception& e) {
    --session->async_writes;
    Gone();  // part of the answer may be out already
    return Fail(fmt::format("http Server Send failed: {}", e.what()));
  }
  std::unique_lock lock(mu);
  if (!ctx.Wait(cv, lock, [&] { return op->done; })) {
    return Fail(ctx.Err().value_or(Error("context canceled")).Wrap("http Server Send failed"));
  }
  if (op->ec) return Fail(fmt::format("http Server Send failed: {}", op->ec.message()));
  return {};
}

}  // namespace tools::http
