#pragma once
// The use case behind the extractor HTTP interface, as both extractors offer
// it. Each extractor has its own implementation; the HTTP handlers see only
// this interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/json.hpp"
#include "tools/core/rendezvous.hpp"
#include "tools/remote/plugin-client/plugin_client.hpp"
#include "tools/types/types.hpp"

namespace extractor::plugin_use_case {

using Fields = std::vector<tools::types::FieldValue>;

// One chunk of the load-data stream, already encoded: the compact JSON text
// of one DataChunk object ({"data":[...],"progress":0,"total":0,
// "complete":...,"error":""}) with nothing before or after it, written to the
// client as it is. Encoding rows straight into text spares the handler a
// second pass over every value.
struct Chunk {
  std::string Json;
  bool Complete = false;
};

// One page of get-rows, its rows already encoded: the JSON array of the row
// objects, written the way load-data writes its rows, so that both routes give
// every value the same text (a numeric column's exact digits among them).
// Encodes as the GetRowsResponse record: {"rows":[...],"total":n}.
struct RowsPage {
  std::string Rows = "[]";
  std::int64_t Total = 0;

  bool EncodeJson(tools::json::Writer& w) const {
    w.BeginObject();
    w.Key("rows").Raw(Rows);
    w.Key("total").Int(Total);
    w.EndObject();
    return true;
  }
};

// What the reader hands over: a chunk, or the error that ends the stream.
using LoadMessage = std::variant<Chunk, tools::Error>;

// The hand-over point between the reader task and the stream writer. It has
// no room: Send returns once the writer has taken the message, so the reader
// is at most one chunk ahead of the client. Both sides give up when the
// request's context ends. The reader sends zero or more chunks with Complete
// false, then exactly one last message (a chunk with Complete true, or an
// error), and nothing after it; the writer may Close it when it stops taking.
using LoadStream = tools::Rendezvous<LoadMessage>;

class Interface {
 public:
  virtual ~Interface() = default;

  virtual tools::Status CheckConnection(const tools::Context& ctx,
                                        const Fields& connect_fields) = 0;
  virtual tools::Result<tools::plugin_client::GetColumnsResponse> GetColumns(
      const tools::Context& ctx, const Fields& connect_fields, const Fields& query_fields) = 0;
  // Builds the connection string; opens nothing and cannot fail.
  virtual std::string GetDsn(const Fields& connect_fields) = 0;
  virtual tools::Result<RowsPage> GetRows(const tools::Context& ctx, const Fields& connect_fields,
                                          const Fields& query_fields, std::int64_t limit,
                                          std::int64_t offset, const std::string& order_by,
                                          tools::types::SortOrder sort_order) = 0;
  virtual tools::plugin_client::InfoResponse Info(const tools::Context& ctx) = 0;
  // Starts the reader on a task of its own and returns at once. The reader
  // sends chunks of limit rows (all rows in one chunk when limit <= 0), the
  // last one marked complete (its data may be []), or one error; it gives up,
  // without a last message, when ctx ends. It keeps ctx (a copy) for as long
  // as it runs and closes its connection whenever it ends.
  virtual std::shared_ptr<LoadStream> LoadData(const tools::Context& ctx,
                                               const Fields& connect_fields,
                                               const Fields& query_fields,
                                               const std::vector<tools::types::ColumnInfo>& columns,
                                               std::int64_t limit) = 0;
};

}  // namespace extractor::plugin_use_case
