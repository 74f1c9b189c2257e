#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/reader.hpp"

#include <map>
#include <thread>

namespace questdb_extractor::plugin_use_case {

RowWriter::RowWriter(const std::vector<plugin_service::ColumnDesc>& columns) {
  std::map<std::string, int> last;  // name -> its last column, in byte order of the names
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) last[columns[i].Name] = i;
  for (const auto& [name, col] : last) {
    std::string key = keys_.empty() ? "" : ",";
    tools::json::AppendString(key, name);
    key += ':';
    keys_.emplace_back(std::move(key), col);
  }
}

int RowWriter::AppendMembers(std::string& out, const plugin_service::Rows& rows) const {
  for (const auto& [key, col] : keys_) {
    out += key;
    if (!rows.AppendValue(out, col)) return col;
  }
  return -1;
}

bool ChunkBuilder::Add(const plugin_service::Rows& rows) {
  BeginRow();
  if (int bad = row_.AppendMembers(NextMember(), rows); bad >= 0)
    return Unsupported(rows.Columns()[static_cast<std::size_t>(bad)].Name, rows.Text(bad));
  EndRow();
  return true;
}

namespace {

using extractor::plugin_use_case::SendBroken;
using extractor::plugin_use_case::SendError;
using extractor::plugin_use_case::SendIfFull;
using extractor::plugin_use_case::SendLast;

// Runs the load query on an open connection and streams its rows. Returns when
// the stream has its last message or the request has ended; the rows are
// released before the connection is closed.
void readRows(const tools::Context& ctx, LoadStream& stream, plugin_service::Interface& svc,
              plugin_service::Connection& conn, const Fields& query_fields, std::int64_t limit) {
  auto rows = conn.Query(ctx, LoadQuery(svc, svc.PrepareSql(query_fields)));
  if (!rows)
    return SendError(ctx, stream, rows.error().Wrap("module_use_case useCase read Query failed"));
  ChunkBuilder batch((*rows)->Columns());
  for (;;) {
    auto next = (*rows)->Next(ctx);
    if (!next) {
      if (ctx.Done()) return;
      // The rows ended on a server error: the stream ends with that error,
      // never as complete.
      return SendError(ctx, stream,
                       next.error()
                           .Wrap("plugin_use_case useCase mapScan rows.Err failed")
                           .Wrap("module_use_case useCase read mapScan failed"));
    }
    if (!*next) return SendLast(ctx, stream, batch);
    if (ctx.Done()) return;
    if (!batch.Add(**rows)) {
      // A value JSON cannot carry: its error is the last message.
      return SendBroken(ctx, stream, batch);
    }
    if (!SendIfFull(ctx, stream, batch, limit)) return;
  }
}

void read(const tools::Context& ctx, const std::shared_ptr<LoadStream>& stream,
          const std::shared_ptr<plugin_service::Interface>& svc,
          const tools::logging::Logger& logger, const Fields& connect_fields,
          const Fields& query_fields, std::int64_t limit) {
  auto conn = svc->Connect(ctx, connect_fields);
  if (!conn)
    return SendError(ctx, *stream,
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
    extractor::plugin_use_case::ReadGuarded(ctx, *stream, [&] {
      read(ctx, stream, svc, *logger, connect_fields, query_fields, limit);
    });
  }).detach();
  return stream;
}

}  // namespace questdb_extractor::plugin_use_case
