#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/reader.hpp"

#include <algorithm>
#include <map>
#include <thread>

namespace questdb_extractor::plugin_use_case {

namespace {

constexpr std::string_view kHead = "{\"data\":[";
constexpr std::string_view kTailComplete =
    "],\"progress\":0,\"total\":0,\"complete\":true,\"error\":\"\"}";
constexpr std::string_view kTailPartial =
    "],\"progress\":0,\"total\":0,\"complete\":false,\"error\":\"\"}";

}  // namespace

ChunkBuilder::ChunkBuilder(const std::vector<plugin_service::ColumnDesc>& columns) {
  std::map<std::string, int> last;  // name -> its last column, in byte order of the names
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) last[columns[i].Name] = i;
  for (const auto& [name, col] : last) {
    std::string key;
    tools::json::AppendString(key, name);
    key += ':';
    keys_.emplace_back(std::move(key), col);
  }
  Start();
}

void ChunkBuilder::Start() {
  json_.clear();
  json_.reserve(std::max(last_size_, kHead.size() + kTailPartial.size()));
  json_ += kHead;
  count_ = 0;
}

bool ChunkBuilder::Add(const plugin_service::Rows& rows) {
  if (count_ > 0) json_ += ',';
  json_ += '{';
  bool first = true;
  for (const auto& [key, col] : keys_) {
    if (!first) json_ += ',';
    first = false;
    json_ += key;
    tools::json::Writer w(json_);
    if (!rows.WriteValue(w, col)) {
      error_ = tools::Error(fmt::format("json: unsupported value: {}", rows.Text(col)));
      return false;
    }
  }
  json_ += '}';
  ++count_;
  return true;
}

Chunk ChunkBuilder::Finish(bool complete) {
  json_ += complete ? kTailComplete : kTailPartial;
  last_size_ = json_.size();
  Chunk c{std::move(json_), complete, std::nullopt};
  json_ = std::string();
  Start();
  return c;
}

namespace {

// Hands one chunk over. "context done" when the request has already ended;
// false when it ended while waiting for the writer (the chunk is dropped).
tools::Result<bool> sendData(const tools::Context& ctx, LoadStream& stream, Chunk chunk) {
  if (ctx.Done()) return tools::Fail("context done");
  return stream.Send(ctx, LoadMessage(std::move(chunk)));
}

void sendError(const tools::Context& ctx, LoadStream& stream, tools::Error err) {
  stream.Send(ctx, LoadMessage(std::move(err)));
}

// Runs the load query on an open connection and streams its rows. Returns when
// the stream has its last message or the request has ended; the rows are
// released before the connection is closed.
void readRows(const tools::Context& ctx, LoadStream& stream, plugin_service::Interface& svc,
              plugin_service::Connection& conn, const Fields& query_fields, std::int64_t limit) {
  auto rows = conn.Query(ctx, LoadQuery(svc, svc.PrepareSql(query_fields)));
  if (!rows)
    return sendError(ctx, stream, rows.error().Wrap("module_use_case useCase read Query failed"));
  ChunkBuilder batch((*rows)->Columns());
  for (;;) {
    auto next = (*rows)->Next(ctx);
    if (!next) {
      if (ctx.Done()) return;
      // The rows ended on a server error: the stream ends with that error,
      // never as complete.
      return sendError(ctx, stream,
                       next.error()
                           .Wrap("plugin_use_case useCase mapScan rows.Err failed")
                           .Wrap("module_use_case useCase read mapScan failed"));
    }
    if (!*next) {
      auto sent = sendData(ctx, stream, batch.Finish(true));
      if (!sent)
        sendError(ctx, stream, sent.error().Wrap("module_use_case useCase read sendData failed"));
      return;
    }
    if (ctx.Done()) return;
    if (!batch.Add(**rows)) {
      // A value JSON cannot carry: the writer reports the chunk as unwritable
      // and stops, so this is the last message.
      Chunk broken;
      broken.EncodeError = batch.error();
      auto sent = sendData(ctx, stream, std::move(broken));
      if (!sent)
        sendError(ctx, stream, sent.error().Wrap("module_use_case useCase read sendData failed"));
      return;
    }
    if (limit > 0 && batch.Count() == limit) {
      auto sent = sendData(ctx, stream, batch.Finish(false));
      if (!sent)
        return sendError(ctx, stream,
                         sent.error().Wrap("module_use_case useCase read sendData failed"));
      if (!*sent) return;
    }
  }
}

void read(const tools::Context& ctx, const std::shared_ptr<LoadStream>& stream,
          const std::shared_ptr<plugin_service::Interface>& svc,
          const tools::logging::Logger& logger, const Fields& connect_fields,
          const Fields& query_fields, std::int64_t limit) {
  auto conn = svc->Connect(ctx, connect_fields);
  if (!conn)
    return sendError(ctx, *stream,
                     conn.error().Wrap("module_use_case useCase read Connect failed"));
  readRows(ctx, *stream, *svc, **conn, query_fields, limit);
  if (auto st = svc->CloseConnect(ctx, std::move(*conn)); !st) {
    logger.ErrorlnWithCtx(ctx, st.error().Wrap("plugin_use_case useCase read CloseConnect failed"));
  }
}

}  // namespace

std::shared_ptr<LoadStream> StartReader(std::shared_ptr<plugin_service::Interface> svc,
                                        std::shared_ptr<const tools::logging::Logger> logger,
                                        const tools::Context& ctx, const Fields& connect_fields,
                                        const Fields& query_fields, std::int64_t limit) {
  auto stream = std::make_shared<LoadStream>();
  // The reader ends by itself: after its last message, or at the latest when
  // the request's context ends, which every wait of it watches.
  std::thread([ctx, stream, svc = std::move(svc), logger = std::move(logger), connect_fields,
               query_fields, limit] {
    read(ctx, stream, svc, *logger, connect_fields, query_fields, limit);
  }).detach();
  return stream;
}

}  // namespace questdb_extractor::plugin_use_case
