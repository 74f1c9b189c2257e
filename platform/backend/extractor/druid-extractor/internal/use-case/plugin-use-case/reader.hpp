#pragma once
// The Druid side of the load-data reader: sends the user's query, then files
// each row of the answer straight into the chunk's JSON text.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/chunk.hpp"

namespace druid_extractor::plugin_use_case {

// Files the rows of a Druid answer into chunk text, straight from the text of
// each row: members by column path in byte order, keys of no requested column
// left out, TIMESTAMP texts rewritten, every other value as Druid sent it
// (numbers exact: 64-bit integers as they are, other numbers as the shortest
// text of their correctly rounded double).
class RowWriter {
 public:
  // Why a row could not be filed; logged says whether the failure is also
  // written to the plain log.
  struct Failure {
    tools::Error error;
    bool logged = false;
  };

  explicit RowWriter(const std::map<std::string, plugin_service::ColumnData>& columns);
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Appends the row whose JSON text is element (valid JSON) to chunk; on a
  // failure chunk is left as it was.
  std::expected<void, Failure> Add(std::string_view element,
                                   extractor::plugin_use_case::ChunkText& chunk);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<LoadStream> StartReader(std::shared_ptr<plugin_service::Interface> svc,
                                        std::shared_ptr<const tools::logging::Logger> logger,
                                        const tools::Context& ctx, const Fields& connect_fields,
                                        const Fields& query_fields,
                                        const std::vector<tools::types::ColumnInfo>& columns,
                                        std::int64_t limit);

}  // namespace druid_extractor::plugin_use_case
