/*
 * Implements the Druid use case behind the extractor interface. CheckConnection and GetColumns
 * first run the plugin service's Connect, and GetColumns then hands the connection it returns to
 * the HTTP sender. GetColumns wraps the user's SQL in ColumnsQuery, posts it, and turns Druid's
 * header answer into columns through the plugin service. LoadData passes the same service and the
 * options' logger to StartReader, which feeds the stream it returns. NewUseCase makes sure a
 * logger is always set before the use case is built.
 */
#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/plugin_use_case.hpp"

#include <fmt/format.h>

#include "platform/backend/extractor/druid-extractor/internal/use-case/plugin-use-case/reader.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/info.hpp"
#include "tools/config/not_nil.hpp"

namespace druid_extractor::plugin_use_case {

namespace pc = tools::plugin_client;
namespace types = tools::types;

// The outer `where 1 = 0` is false for every row, so Druid plans the query and returns only its
// header. For example, "select 1" becomes "select * from (select 1) t where 1 = 0".
std::string ColumnsQuery(std::string_view sql) {
  return fmt::format("select * from ({}) t where 1 = 0", sql);
}

namespace {

using extractor::plugin_use_case::RequiredField;

class useCase final : public Interface {
 public:
  // opts_ must already hold a logger; NewUseCase fills one in when the caller gives none.
  useCase(std::shared_ptr<plugin_service::Interface> svc, Options opts)
      : pluginService(std::move(svc)), opts_(std::move(opts)) {}

  // Success means only that Connect returned a connection. That connection is dropped here and no
  // SQL is sent.
  tools::Status CheckConnection(const tools::Context& ctx, const Fields& connect_fields) override {
    auto conn = pluginService->Connect(ctx, connect_fields);
    if (!conn)
      return tools::Fail(conn.error(), "module_use_case useCase CheckConnection Connect failed");
    return {};
  }

  tools::Result<pc::GetColumnsResponse> GetColumns(const tools::Context& ctx,
                                                   const Fields& connect_fields,
                                                   const Fields& query_fields) override {
    auto conn = pluginService->Connect(ctx, connect_fields);
    if (!conn)
      return tools::Fail(conn.error(), "plugin_use_case useCase GetColumns Connect failed");
    // GetSqlQuery takes the SQL out of query_fields. The true flag makes the body ask for the
    // name, type and SQL-type header rows, as the tests' request body shows.
    auto body =
        pluginService->GetQueryBody(ColumnsQuery(pluginService->GetSqlQuery(query_fields)), true);
    if (!body)
      return tools::Fail(body.error(), "plugin_use_case useCase GetColumns GetQueryBody failed");
    plugin_service::ColumnsDataResponse answer;
    // Druid's SQL endpoint is sent JSON and answers in JSON, so both headers go with the columns
    // request.
    const plugin_service::Headers headers = {{"Accept", "application/json"},
                                             {"Content-Type", "application/json"}};
    // The connection from Connect gives the post its target. The body is moved in because it is
    // not used afterwards.
    if (auto st =
            plugin_service::GetHTTPSender().HTTPPost(ctx, std::move(*body), headers, answer, *conn);
        !st) {
      return tools::Fail(st.error(), "plugin_use_case useCase GetColumns HTTPPost failed");
    }
    // FormColumns fails when the answer holds no header row, as happens with an empty array.
    auto columns = pluginService->FormColumns(answer);
    if (!columns)
      return tools::Fail(columns.error(), "plugin_use_case useCase GetColumns FormColumns failed");
    pc::GetColumnsResponse resp;
    resp.Columns = std::move(*columns);
    return resp;
  }

  // Druid has no connection string; the program offers no route for it.
  std::string GetDsn(const Fields&) override { return ""; }

  // Druid has no pages of rows; the program offers no route for them.
  tools::Result<extractor::plugin_use_case::RowsPage> GetRows(const tools::Context&, const Fields&,
                                                              const Fields&, std::int64_t,
                                                              std::int64_t, const std::string&,
                                                              types::SortOrder) override {
    return tools::Fail("plugin_use_case useCase GetRows: druid-extractor has no pages of rows");
  }

  pc::InfoResponse Info(const tools::Context&) override {
    return extractor::plugin_use_case::SqlInfo(
        "druid-extractor", "Druid", "druid",
        {
            RequiredField("host", "string", "Адрес сервера", "Server address"),
            RequiredField("port", "string", "Порт сервера", "Port"),
            RequiredField("login", "string", "Имя пользователя", "Username"),
            RequiredField("password", "password", "Пароль", "Password"),
        });
  }

  std::shared_ptr<LoadStream> LoadData(const tools::Context& ctx, const Fields& connect_fields,
                                       const Fields& query_fields,
                                       const std::vector<types::ColumnInfo>& columns,
                                       std::int64_t limit) override {
    // The reader sends its chunks and failures as messages on the returned stream, so this call
    // itself never reports an error.
    return StartReader(pluginService, opts_.logger, ctx, connect_fields, query_fields, columns,
                       limit);
  }

 private:
  // The same service is handed to every reader that LoadData starts.
  std::shared_ptr<plugin_service::Interface> pluginService;
  Options opts_;
};

}  // namespace

std::unique_ptr<Interface> NewUseCase(std::shared_ptr<plugin_service::Interface> plugin_service,
                                      std::vector<Option> options) {
  // ApplyOptions folds the list of options into one Options value; later options act on the same
  // value.
  Options opts = extractor::plugin_use_case::ApplyOptions(options);
  // The deleter does nothing, so releasing this shared_ptr never destroys the process-wide
  // standard logger.
  if (!opts.logger) {
    // The standard log lives as long as the process.
    opts.logger = std::shared_ptr<const tools::logging::Logger>(
        &tools::logging::StdLog(), [](const tools::logging::Logger*) {});
  }
  return std::make_unique<useCase>(tools::NotNil(std::move(plugin_service)), std::move(opts));
}

}  // namespace druid_extractor::plugin_use_case
