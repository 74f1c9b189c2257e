#pragma once
// The load-data reader: runs the load query on a thread of its own and hands
// the rows over in chunks, each encoded straight from the server's rows into
// its JSON text.

#include <memory>

#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"

namespace questdb_extractor::plugin_use_case {

// Builds the JSON text of one chunk row by row. Row objects carry their keys
// (the column names) in byte order, each once; of two columns with one name
// the later one's value is written.
class ChunkBuilder {
 public:
  explicit ChunkBuilder(const std::vector<plugin_service::ColumnDesc>& columns);

  // Appends the current row of rows; false when a value has no JSON form
  // (then the builder holds a broken chunk and error() says why).
  bool Add(const plugin_service::Rows& rows);
  std::int64_t Count() const { return count_; }
  const tools::Error& error() const { return error_; }
  // Closes the chunk and hands it out; the builder starts the next one.
  Chunk Finish(bool complete);

 private:
  void Start();

  // Pre-encoded `"key":` texts with the column to write after each.
  std::vector<std::pair<std::string, int>> keys_;
  std::string json_;
  std::size_t last_size_ = 0;
  std::int64_t count_ = 0;
  tools::Error error_{""};
};

std::shared_ptr<LoadStream> StartReader(std::shared_ptr<plugin_service::Interface> svc,
                                        std::shared_ptr<const tools::logging::Logger> logger,
                                        const tools::Context& ctx, const Fields& connect_fields,
                                        const Fields& query_fields, std::int64_t limit);

}  // namespace questdb_extractor::plugin_use_case
