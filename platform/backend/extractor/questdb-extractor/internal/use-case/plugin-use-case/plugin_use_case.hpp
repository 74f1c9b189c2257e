#pragma once
// The QuestDB use case: the operations behind the extractor HTTP interface.
// Every operation that touches the database opens its own connection through
// the back end, runs its queries on it and closes it before it ends; the
// user's SQL only ever runs wrapped as a derived table.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/backend/extractor/internal/use-case/plugin-use-case/interface.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/options.hpp"
#include "platform/backend/extractor/questdb-extractor/internal/services/plugin-service/plugin_service.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/rendezvous.hpp"
#include "tools/logging/logger.hpp"
#include "tools/remote/plugin-client/plugin_client.hpp"
#include "tools/types/types.hpp"

namespace questdb_extractor::plugin_use_case {

using plugin_service::Fields;

// The use case offers the extractor interface that the HTTP handlers call.
using extractor::plugin_use_case::Chunk;
using extractor::plugin_use_case::Interface;
using extractor::plugin_use_case::LoadMessage;
using extractor::plugin_use_case::LoadStream;

// Options: the logger is where closing failures are logged; the system
// logger when not set.
using extractor::plugin_use_case::Option;
using extractor::plugin_use_case::Options;
using extractor::plugin_use_case::WithLogger;

std::unique_ptr<Interface> NewUseCase(std::shared_ptr<plugin_service::Interface> plugin_service,
                                      std::vector<Option> options = {});

// The query texts, for the operations and their tests.
std::string ColumnsQuery(const plugin_service::Interface& svc, const Fields& query_fields);
std::string LoadQuery(const plugin_service::Interface& svc, const std::string& prepared_sql);
std::string RowsQuery(const plugin_service::Interface& svc, const std::string& prepared_sql,
                      const std::string& order_by, tools::types::SortOrder sort_order,
                      std::int64_t limit, std::int64_t offset);
std::string TotalQuery(const plugin_service::Interface& svc, const std::string& prepared_sql);

// Turns a server error into the answer the caller sees: QuestDB reports
// errors in the SQL text with the code "00000" (a validation error), any other
// code is a bad request with the server's message. Other errors pass.
tools::Error parseError(const tools::Error& err);

}  // namespace questdb_extractor::plugin_use_case
