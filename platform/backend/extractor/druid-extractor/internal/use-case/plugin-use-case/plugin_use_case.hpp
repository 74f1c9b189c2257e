#pragma once
// The Druid use case: the operations behind the extractor HTTP interface,
// over Druid's SQL API. Every operation that talks to Druid first proves the
// server answers (its status call) and only then sends SQL. Druid offers no
// connection string and no pages of rows.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend/extractor/druid-extractor/internal/services/plugin-service/plugin_service.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/interface.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/options.hpp"
#include "tools/logging/logger.hpp"

namespace druid_extractor::plugin_use_case {

using extractor::plugin_use_case::Chunk;
using extractor::plugin_use_case::Fields;
using extractor::plugin_use_case::Interface;
using extractor::plugin_use_case::LoadMessage;
using extractor::plugin_use_case::LoadStream;

// Options: the logger is the plain logger that failed SQL requests and
// unreadable rows are written to; the standard log when not set.
using extractor::plugin_use_case::Option;
using extractor::plugin_use_case::Options;
using extractor::plugin_use_case::WithLogger;

std::unique_ptr<Interface> NewUseCase(std::shared_ptr<plugin_service::Interface> plugin_service,
                                      std::vector<Option> options = {});

// The query that asks Druid for the columns of sql without any row.
std::string ColumnsQuery(std::string_view sql);

namespace detail {
// The form in which Druid writes timestamps in UTC, as the error names it.
inline constexpr std::string_view kTimestampMask = "YYYY-MM-DDThh:mm:ss.sssZ";
// "2023-03-01T12:34:56.789Z" -> "2023-03-01 12:34:56"; empty when the text
// does not have exactly that form or names no real date and time.
std::optional<std::string> ConvertTimestamp(std::string_view text);
}  // namespace detail

}  // namespace druid_extractor::plugin_use_case
