/*
 * Writes the rows of a QuestDB load query as JSON row objects and streams them. RowWriter works
 * out once, for each distinct column name, the encoded `"name":` text and the column whose value
 * follows it. QueryRows wraps the server's rows and uses that writer to fill one chunk row per
 * call. read connects, readRows runs the query and hands QueryRows to the shared StreamRows, and
 * read then closes the connection. StartReader packs the service, logger, fields and limit into
 * the task that the shared reader starts.
 */
#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/reader.hpp"

#include <map>

#include "platform/backend/extractor/internal/use-case/plugin-use-case/reader.hpp"

namespace questdb_extractor::plugin_use_case {

RowWriter::RowWriter(const std::vector<plugin_service::ColumnDesc>& columns) {
  // A later column with the same name overwrites the earlier index. For example, columns a,b,a
  // give last = {a:2, b:1}.
  std::map<std::string, int> last;  // name -> its last column, in byte order of the names
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) last[columns[i].Name] = i;
  for (const auto& [name, col] : last) {
    // Every key after the first carries its leading comma, so AppendMembers never has to track its
    // position. For a,b,a this gives `"a":`→2 and `,"b":`→1.
    std::string key = keys_.empty() ? "" : ",";
    tools::json::AppendString(key, name);
    key += ':';
    keys_.emplace_back(std::move(key), col);
  }
}

int RowWriter::AppendMembers(std::string& out, const plugin_service::Rows& rows) const {
  for (const auto& [key, col] : keys_) {
    out += key;
    // Stops at the first value that has no JSON form. The members already appended stay in out.
    if (!rows.AppendValue(out, col)) return col;
  }
  // -1 means every member was written.
  return -1;
}

namespace {

// The rows of the load query, each written as one row object.
class QueryRows final : public extractor::plugin_use_case::RowSource {
 public:
  // writer_ reads rows_->Columns(), so rows_ must stay declared before writer_ for it to be set
  // when the writer is built.
  explicit QueryRows(std::unique_ptr<plugin_service::Rows> rows)
      : rows_(std::move(rows)), writer_(rows_->Columns()) {}

  tools::Result<bool> Next(const tools::Context& ctx) override {
    auto next = rows_->Next(ctx);
    if (!next)
      return tools::Fail(next.error()
                             .Wrap("plugin_use_case useCase mapScan rows.Err failed")
                             .Wrap("module_use_case useCase read mapScan failed"));
    return *next;
  }

  bool AddTo(const tools::Context&, extractor::plugin_use_case::ChunkText& chunk) override {
    chunk.BeginRow();
    // The failing index is a valid column position, so it names the column and selects its raw
    // text for the Unsupported report.
    if (int bad = writer_.AppendMembers(chunk.NextMember(), *rows_); bad >= 0)
      return chunk.Unsupported(rows_->Columns()[static_cast<std::size_t>(bad)].Name,
                               rows_->Text(bad));
    chunk.EndRow();
    return true;
  }

 private:
  std::unique_ptr<plugin_service::Rows> rows_;
  RowWriter writer_;
};

using extractor::plugin_use_case::SendError;

// Runs the load query on an open connection and streams its rows. Returns when
// the stream has its last message or the request has ended; the rows are
// released before the connection is closed.
void readRows(const tools::Context& ctx, LoadStream& stream, plugin_service::Interface& svc,
              plugin_service::Connection& conn, const Fields& query_fields, std::int64_t limit) {
  auto rows = conn.Query(ctx, LoadQuery(svc, svc.PrepareSql(query_fields)));
  if (!rows)
    return SendError(ctx, stream, rows.error().Wrap("module_use_case useCase read Query failed"));
  // source lives only until readRows returns, so read closes the connection after the rows are
  // gone.
  QueryRows source(std::move(*rows));
  extractor::plugin_use_case::ChunkText chunk;
  extractor::plugin_use_case::StreamRows(ctx, stream, source, chunk, limit);
}

void read(const tools::Context& ctx, LoadStream& stream, plugin_service::Interface& svc,
          const tools::logging::Logger& logger, const Fields& connect_fields,
          const Fields& query_fields, std::int64_t limit) {
  auto conn = svc.Connect(ctx, connect_fields);
  if (!conn)
    return SendError(ctx, stream, conn.error().Wrap("module_use_case useCase read Connect failed"));
  readRows(ctx, stream, svc, **conn, query_fields, limit);
  // By this point the stream has already finished or carried its error, so a close failure can
  // only be logged.
  if (auto st = svc.CloseConnect(ctx, std::move(*conn)); !st) {
    logger.ErrorlnWithCtx(ctx, st.error().Wrap("plugin_use_case useCase read CloseConnect failed"));
  }
}

}  // namespace

std::shared_ptr<LoadStream> StartReader(std::shared_ptr<plugin_service::Interface> svc,
                                        std::shared_ptr<const tools::logging::Logger> logger,
                                        const tools::Context& ctx, const Fields& connect_fields,
                                        const Fields& query_fields, std::int64_t limit) {
  // The lambda copies the fields and holds the shared pointers, so all of them outlive this call.
  return extractor::plugin_use_case::StartReader(
      ctx, [svc = std::move(svc), logger = std::move(logger), connect_fields, query_fields, limit](
               const tools::Context& rctx, LoadStream& stream) {
        read(rctx, stream, *svc, *logger, connect_fields, query_fields, limit);
      });
}

}  // namespace questdb_extractor::plugin_use_case
