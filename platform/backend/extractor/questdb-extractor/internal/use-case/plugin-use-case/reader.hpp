#pragma once
// The QuestDB side of the load-data reader: runs the load query and writes
// each row straight from the server's rows into the chunk's JSON text.

#include <memory>

#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"

namespace questdb_extractor::plugin_use_case {

// Writes the rows of a result as JSON objects, for load-data and get-rows
// alike. Row objects carry their keys (the column names) in byte order, each
// once; of two columns with one name the later one's value is written.
class RowWriter {
 public:
  explicit RowWriter(const std::vector<plugin_service::ColumnDesc>& columns);

  // Appends the members of the current row of rows to out, `"key":value`
  // joined by commas, without the braces. Returns the column whose value has
  // no JSON form (out then holds part of the row), or -1.
  int AppendMembers(std::string& out, const plugin_service::Rows& rows) const;

 private:
  // Pre-encoded `"key":` texts (after the first with the comma before them)
  // and the column to write after each.
  std::vector<std::pair<std::string, int>> keys_;
};

std::shared_ptr<LoadStream> StartReader(std::shared_ptr<plugin_service::Interface> svc,
                                        std::shared_ptr<const tools::logging::Logger> logger,
                                        const tools::Context& ctx, const Fields& connect_fields,
                                        const Fields& query_fields, std::int64_t limit);

}  // namespace questdb_extractor::plugin_use_case
