/*
 * Serves the QuestDB extractor's requests over plugin_service connections. Each request method
 * opens its own connection, runs its queries on it one at a time and closes it; a failed close is
 * returned only by CheckConnection and is logged elsewhere. The free functions build the SQL, each
 * wrapping the prepared query through the service's Subquery, and parseError turns server errors
 * into validation or bad-request errors. GetRows writes rows straight into a JSON array through
 * RowWriter, while LoadData hands the whole stream to StartReader.
 */
#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"

#include <charconv>
#include <limits>
#include <map>

#include "platform/backend/extractor/internal/use-case/plugin-use-case/chunk.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/info.hpp"
#include "platform/backend/extractor/questdb-extractor/internal/use-case/plugin-use-case/reader.hpp"
#include "tools/config/not_nil.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/server-errors/server_errors.hpp"

namespace questdb_extractor::plugin_use_case {

namespace pc = tools::plugin_client;
namespace types = tools::types;
using extractor::plugin_use_case::RowsPage;
using plugin_service::Connection;
using plugin_service::PgError;
using plugin_service::Rows;

// The always-false filter returns no rows, so only the result's column descriptions are read.
std::string ColumnsQuery(const plugin_service::Interface& svc, const Fields& query_fields) {
  return fmt::format("select * from {} where 1 = 0", svc.Subquery(svc.PrepareSql(query_fields)));
}

// The trailing space lets RowsQuery append its order by and LIMIT clauses directly.
std::string LoadQuery(const plugin_service::Interface& svc, const std::string& prepared_sql) {
  return fmt::format("select * from {} ", svc.Subquery(prepared_sql));
}

std::string RowsQuery(const plugin_service::Interface& svc, const std::string& prepared_sql,
                      const std::string& order_by, types::SortOrder sort_order, std::int64_t limit,
                      std::int64_t offset) {
  std::string sql = LoadQuery(svc, prepared_sql);
  if (!order_by.empty()) {
    // A quoted identifier: the name can only ever name a column.
    std::string quoted = "\"";
    for (char c : order_by) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    quoted += '"';
    sql += fmt::format("order by {} {} ", quoted,
                       sort_order == types::kSortDescending ? "desc" : "asc");
  }
  // A limit of zero or less adds no LIMIT clause at all, so offset is then ignored as well.
  if (limit > 0) {
    // QuestDB has no OFFSET clause; its LIMIT takes the range lo,hi instead.
    if (offset == 0) {
      sql += fmt::format("LIMIT {} ", limit);
    } else {
      // hi is the end of the range, offset plus limit, saturating at the int64 maximum: offset 20
      // and limit 10 give "LIMIT 20,30".
      std::int64_t hi;
      if (__builtin_add_overflow(offset, limit, &hi)) hi = std::numeric_limits<std::int64_t>::max();
      sql += fmt::format("LIMIT {},{} ", offset, hi);
    }
  }
  return sql;
}

std::string TotalQuery(const plugin_service::Interface& svc, const std::string& prepared_sql) {
  return fmt::format("select count(*) from {}", svc.Subquery(prepared_sql));
}

// Errors that are not a PgError pass through unchanged. A PgError with code "00000" becomes a
// validation error on the query field, and any other becomes a bad request that carries the
// server's message and the PgError as AsError gives it.
tools::Error parseError(const tools::Error& err) {
  const PgError* pg = err.As<PgError>();
  if (pg == nullptr) return err;
  if (pg->Code == "00000") {
    return tools::server_errors::Validation(
        "syntax error: " + pg->Message,
        std::map<std::string, tools::server_errors::ValidationErrorField>{
            {"query", {"query", "syntax error", ""}}});
  }
  return tools::server_errors::BadRequest(pg->Message, pg->AsError());
}

namespace {

using extractor::plugin_use_case::RequiredField;

// Holds the service, which is shared with readers that LoadData starts, and the options that may
// supply a logger; it keeps no per-request state, so each call works on its own connection.
class useCase final : public Interface {
 public:
  useCase(std::shared_ptr<plugin_service::Interface> svc, Options opts)
      : pluginService(std::move(svc)), opts_(std::move(opts)) {}

  // Opening and then closing tests the connection fields; unlike the other methods, a failed close
  // is returned as the error.
  tools::Status CheckConnection(const tools::Context& ctx, const Fields& connect_fields) override {
    auto conn = pluginService->Connect(ctx, connect_fields);
    if (!conn)
      return tools::Fail(conn.error(), "module_use_case useCase CheckConnection Connect failed");
    if (auto st = pluginService->CloseConnect(ctx, std::move(*conn)); !st) {
      return tools::Fail(st.error(), "plugin_use_case useCase CheckConnection CloseConnect failed");
    }
    return {};
  }

  // The result, success or failure, is returned after the connection is closed; a close failure is
  // only logged.
  tools::Result<pc::GetColumnsResponse> GetColumns(const tools::Context& ctx,
                                                   const Fields& connect_fields,
                                                   const Fields& query_fields) override {
    auto conn = pluginService->Connect(ctx, connect_fields);
    if (!conn)
      return tools::Fail(conn.error(), "module_use_case useCase GetColumns Connect failed");
    auto result = columns(ctx, **conn, query_fields);
    closeLogged(ctx, std::move(*conn), "plugin_use_case useCase GetColumns CloseConnect failed");
    return result;
  }

  std::string GetDsn(const Fields& connect_fields) override {
    return pluginService->GetDSN(connect_fields);
  }

  tools::Result<RowsPage> GetRows(const tools::Context& ctx, const Fields& connect_fields,
                                  const Fields& query_fields, std::int64_t limit,
                                  std::int64_t offset, const std::string& order_by,
                                  types::SortOrder sort_order) override {
    auto conn = pluginService->Connect(ctx, connect_fields);
    if (!conn) return tools::Fail(conn.error(), "module_use_case useCase GetRows Connect failed");
    // The query fields are prepared once, and the same SQL feeds both the page and the count.
    auto result = page(ctx, **conn, pluginService->PrepareSql(query_fields), order_by, sort_order,
                       limit, offset);
    closeLogged(ctx, std::move(*conn), "plugin_use_case useCase GetRows CloseConnect failed");
    return result;
  }

  pc::InfoResponse Info(const tools::Context&) override {
    return extractor::plugin_use_case::SqlInfo(
        "questdb-extractor", "QuestDB", "questdb",
        {
            RequiredField("host", "string", "Адрес сервера", "Server address"),
            RequiredField("port", "string", "Порт сервера", "Port"),
            RequiredField("database", "string", "База данных", "Database"),
            RequiredField("login", "string", "Имя пользователя", "Username"),
            RequiredField("password", "password", "Пароль", "Password"),
        });
  }

  std::shared_ptr<LoadStream> LoadData(const tools::Context& ctx, const Fields& connect_fields,
                                       const Fields& query_fields,
                                       const std::vector<types::ColumnInfo>& /*columns*/,
                                       std::int64_t limit) override {
    // The columns argument is unused; reading, and the connection it needs, belong to StartReader,
    // which receives shared pointers to the service and the logger.
    return StartReader(pluginService, logger(), ctx, connect_fields, query_fields, limit);
  }

 private:
  // Prefers the logger from the options; otherwise it wraps the global logger in a shared_ptr
  // whose deleter does nothing, so it is never freed through this pointer.
  std::shared_ptr<const tools::logging::Logger> logger() const {
    if (opts_.logger) return opts_.logger;
    // The process-wide system logger lives as long as the process.
    return std::shared_ptr<const tools::logging::Logger>(&tools::logging::GlobalLogger(),
                                                         [](const tools::logging::Logger*) {});
  }

  // Takes ownership of the connection and hands it to CloseConnect; a failure is logged with the
  // context and never changes the caller's result.
  void closeLogged(const tools::Context& ctx, std::unique_ptr<Connection> conn,
                   std::string_view message) {
    if (auto st = pluginService->CloseConnect(ctx, std::move(conn)); !st) {
      logger()->ErrorlnWithCtx(ctx, st.error().Wrap(message));
    }
  }

  tools::Result<pc::GetColumnsResponse> columns(const tools::Context& ctx, Connection& conn,
                                                const Fields& query_fields) {
    // Query errors go through parseError, so a server-reported syntax problem reaches the caller
    // as a validation error.
    auto rows = conn.Query(ctx, ColumnsQuery(*pluginService, query_fields));
    if (!rows)
      return tools::Fail(parseError(rows.error()),
                         "module_use_case useCase GetColumns Rows failed");
    std::vector<types::ColumnInfo> out;
    out.reserve((*rows)->Columns().size());
    for (const auto& c : (*rows)->Columns()) {
      // The type name comes from the column's type OID, and the service maps that name to a base
      // type; the column name fills both name fields.
      std::string type(plugin_service::TypeName(c.TypeOID));
      types::ColumnType base = pluginService->DetectBaseType(type);
      out.push_back(types::ColumnInfo{c.Name, c.Name, std::move(type), base});
    }
    // The query has no row; reading to its end readies the connection.
    for (;;) {
      // An error while draining also fails the call.
      auto next = (*rows)->Next(ctx);
      if (!next)
        return tools::Fail(parseError(next.error()),
                           "module_use_case useCase GetColumns Rows failed");
      if (!*next) break;
    }
    pc::GetColumnsResponse resp;
    resp.Columns = std::move(out);
    return resp;
  }

  tools::Result<RowsPage> page(const tools::Context& ctx, Connection& conn,
                               const std::string& prepared, const std::string& order_by,
                               types::SortOrder sort_order, std::int64_t limit,
                               std::int64_t offset) {
    // The page first, then the count: one query at a time on the connection.
    auto rows = getRows(ctx, conn, prepared, order_by, sort_order, limit, offset);
    if (!rows) {
      // Each error gets two wrap layers, the inner one naming the step that failed.
      return tools::Fail(rows.error()
                             .Wrap("module_use_case useCase GetRows getRows failed")
                             .Wrap("module_use_case useCase GetRows Wait failed"));
    }
    auto total = getTotal(ctx, conn, prepared);
    if (!total) {
      return tools::Fail(total.error()
                             .Wrap("module_use_case useCase GetRows getTotal failed")
                             .Wrap("module_use_case useCase GetRows Wait failed"));
    }
    RowsPage resp;
    resp.Rows = std::move(*rows);
    resp.Total = *total;
    return resp;
  }

  // The page's rows as a JSON array, written as load-data writes them.
  tools::Result<std::string> getRows(const tools::Context& ctx, Connection& conn,
                                     const std::string& prepared, const std::string& order_by,
                                     types::SortOrder sort_order, std::int64_t limit,
                                     std::int64_t offset) {
    auto rows =
        conn.Query(ctx, RowsQuery(*pluginService, prepared, order_by, sort_order, limit, offset));
    // out is built locally and returned only when complete, so any failure discards the rows
    // written so far.
    if (!rows) return tools::Fail(rows.error(), "plugin_use_case useCase getRows Query failed");
    // Built once from the column descriptions, so each row only appends member text.
    const RowWriter writer((*rows)->Columns());
    std::string out = "[";
    // first is true only on the opening pass, so commas go between objects and an empty result
    // gives "[]".
    for (bool first = true;; first = false) {
      auto next = (*rows)->Next(ctx);
      if (!next) {
        // The rows ended on an error: the page is not whole, so none of it is returned.
        return tools::Fail(next.error()
                               .Wrap("plugin_use_case useCase mapScan rows.Err failed")
                               .Wrap("plugin_use_case useCase getRows mapScan failed"));
      }
      if (!*next) break;
      if (!first) out += ',';
      out += '{';
      // AppendMembers returns the index of the first value it could not write, or a negative
      // number once the whole row is written; that index names the column and its raw text in the
      // error.
      if (int bad = writer.AppendMembers(out, **rows); bad >= 0) {
        // A value JSON cannot carry fails the page like a row that cannot be read.
        return tools::Fail(
            extractor::plugin_use_case::UnsupportedValue(
                (*rows)->Columns()[static_cast<std::size_t>(bad)].Name, (*rows)->Text(bad))
                .Wrap("plugin_use_case useCase getRows mapScan failed"));
      }
      out += '}';
    }
    out += ']';
    return out;
  }

  tools::Result<std::int64_t> getTotal(const tools::Context& ctx, Connection& conn,
                                       const std::string& prepared) {
    auto rows = conn.Query(ctx, TotalQuery(*pluginService, prepared));
    if (!rows) return tools::Fail(rows.error(), "plugin_use_case useCase getTotal Query failed");
    auto next = (*rows)->Next(ctx);
    if (!next) return tools::Fail(next.error(), "plugin_use_case useCase getTotal Scan failed");
    // count(*) yields one row, so having none is an error.
    if (!*next)
      return tools::Fail(tools::Error("no rows in result set"),
                         "plugin_use_case useCase getTotal Scan failed");
    std::int64_t count = 0;
    std::string_view text = (*rows)->Text(0);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // A NULL, an empty text or a text with trailing characters fails the scan, quoting the text in
    // the message.
    if ((*rows)->IsNull(0) || ec != std::errc() || end != text.data() + text.size()) {
      return tools::Fail(tools::Error(fmt::format("cannot scan \"{}\" into a 64-bit integer", text))
                             .Wrap("plugin_use_case useCase getTotal Scan failed"));
    }
    // The rest of the result is read to its end, like the drain in columns; extra rows are
    // ignored.
    for (;;) {
      next = (*rows)->Next(ctx);
      if (!next) return tools::Fail(next.error(), "plugin_use_case useCase getTotal Scan failed");
      if (!*next) break;
    }
    return count;
  }

  std::shared_ptr<plugin_service::Interface> pluginService;
  Options opts_;
};

}  // namespace

std::unique_ptr<Interface> NewUseCase(std::shared_ptr<plugin_service::Interface> plugin_service,
                                      std::vector<Option> options) {
  // The options are folded into one Options value first, and the service goes through
  // tools::NotNil before useCase stores it.
  Options opts = extractor::plugin_use_case::ApplyOptions(options);
  return std::make_unique<useCase>(tools::NotNil(std::move(plugin_service)), std::move(opts));
}

}  // namespace questdb_extractor::plugin_use_case
