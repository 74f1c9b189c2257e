#pragma once
// The Druid load-data reader: sends the user's query, then hands the answer
// over in chunks of limit rows, each row encoded straight into the chunk's
// JSON text.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/chunk.hpp"

namespace druid_extractor::plugin_use_case {

// Builds the JSON text of one chunk row by row, each row an object keyed by
// column path in byte order.
class ChunkBuilder : public extractor::plugin_use_case::ChunkText {
 public:
  // Appends a row; false when a value has no JSON form (the builder then
  // holds a broken chunk and error() says why).
  bool Add(const std::map<std::string, tools::json::Any>& row);
};

std::shared_ptr<LoadStream> StartReader(std::shared_ptr<plugin_service::Interface> svc,
                                        std::shared_ptr<const tools::logging::Logger> logger,
                                        const tools::Context& ctx, const Fields& connect_fields,
                                        const Fields& query_fields,
                                        const std::vector<tools::types::ColumnInfo>& columns,
                                        std::int64_t limit);

}  // namespace druid_extractor::plugin_use_case
