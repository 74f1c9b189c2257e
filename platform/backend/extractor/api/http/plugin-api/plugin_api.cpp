#include "platform/backend/extractor/api/http/plugin-api/plugin_api.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

#include "tools/config/not_nil.hpp"
#include "tools/core/json.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/server-errors/server_errors.hpp"

namespace extractor::plugin_api {

namespace pc = tools::plugin_client;
using plugin_use_case::Fields;
using tools::http::RequestContext;

namespace {

// A list the client left out (JSON null) is handed on as an empty one.
const Fields& OrEmpty(const std::optional<Fields>& fields) {
  static const Fields kEmpty;
  return fields ? *fields : kEmpty;
}

}  // namespace

Option WithRoutes(std::vector<http::ModuleRoute> routes) {
  return [routes = std::move(routes)](Options& o) { o.Routes = routes; };
}

Option WithLogger(std::shared_ptr<const tools::logging::Logger> logger) {
  return [logger = std::move(logger)](Options& o) { o.Logger = logger; };
}

Handler::Handler(std::shared_ptr<rest_service::Service> restService,
                 std::shared_ptr<plugin_use_case::Interface> pluginUseCase, Options options)
    : restService_(std::move(restService)),
      pluginUseCase_(std::move(pluginUseCase)),
      routes_(std::move(options.Routes)),
      logger_(std::move(options.Logger)) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<rest_service::Service> restService,
                                    std::shared_ptr<plugin_use_case::Interface> pluginUseCase,
                                    std::vector<Option> options) {
  Options o;
  for (const auto& apply : options) apply(o);
  return std::make_shared<Handler>(tools::NotNil(std::move(restService)),
                                   tools::NotNil(std::move(pluginUseCase)), std::move(o));
}

const tools::logging::Logger& Handler::logger() const {
  // The system logger is read at each line: it is set up again once the
  // program has registered.
  return logger_ ? *logger_ : tools::logging::GlobalLogger();
}

void Handler::Info(RequestContext& c) {
  c.JSON(200, pluginUseCase_->Info(c.Ctx()));
}

void Handler::CheckConnection(RequestContext& c) {
  pc::ConnectRequest request;
  if (auto st = restService_->Bind(c, request); !st) {
    restService_->ResponseError(c, st.error());
    return;
  }
  if (auto st = pluginUseCase_->CheckConnection(c.Ctx(), OrEmpty(request.ConnectFields)); !st) {
    restService_->ResponseError(c, st.error());
    return;
  }
  c.Status(200);
}

void Handler::GetDsn(RequestContext& c) {
  pc::GetDSNRequest request;
  if (auto st = restService_->Bind(c, request); !st) {
    restService_->ResponseError(c, st.error());
    return;
  }
  c.JSON(200, pc::GetDSNResponse{.DSN = pluginUseCase_->GetDsn(OrEmpty(request.ConnectFields))});
}

void Handler::GetColumns(RequestContext& c) {
  pc::GetColumnsRequest request;
  if (auto st = restService_->Bind(c, request); !st) {
    restService_->ResponseError(c, st.error());
    return;
  }
  auto response = pluginUseCase_->GetColumns(c.Ctx(), OrEmpty(request.ConnectFields),
                                             OrEmpty(request.QueryFields));
  if (!response) {
    restService_->ResponseError(c, response.error());
    return;
  }
  c.JSON(200, *response);
}

void Handler::GetRows(RequestContext& c) {
  pc::GetRowsRequest request;
  if (auto st = restService_->Bind(c, request); !st) {
    restService_->ResponseError(c, st.error());
    return;
  }
  auto response =
      pluginUseCase_->GetRows(c.Ctx(), OrEmpty(request.ConnectFields), OrEmpty(request.QueryFields),
                              request.Limit, request.Offset, request.OrderBy, request.SortOrder);
  if (!response) {
    restService_->ResponseError(c, response.error());
    return;
  }
  c.JSON(200, *response);
}

void Handler::LoadDataMiddleware(RequestContext& c) {
  pc::LoadDataRequest request;
  if (auto st = restService_->Bind(c, request); !st) {
    restService_->ResponseError(c, st.error());
    return;
  }
  c.Set(std::string(kBodyKey), std::move(request));
  c.Header("Content-Type", "application/x-ndjson");
  c.Header("Cache-Control", "no-cache");
  c.Header("Connection", "keep-alive");
  c.Header("Transfer-Encoding", "chunked");
  c.Status(200);
  // The client sees the answer start before the query runs. A failure here
  // means the client is gone, which the stream loop notices on its own.
  tools::Ignore(c.Flush());
}

void Handler::LoadData(RequestContext& c) {
  const auto* request = c.GetAs<pc::LoadDataRequest>(kBodyKey);
  // Only missing when the route is wired without LoadDataMiddleware.
  if (request == nullptr)
    throw std::logic_error("plugin_api Handler LoadData: no bound request under \"body\"");
  static const std::vector<tools::types::ColumnInfo> kNoColumns;
  auto stream = pluginUseCase_->LoadData(
      c.Ctx(), OrEmpty(request->ConnectFields), OrEmpty(request->QueryFields),
      request->Columns ? *request->Columns : kNoColumns, request->Limit);

  bool clientGone = false;
  for (;;) {
    if (c.ClientGone()) {
      clientGone = true;
      break;
    }
    const Step next = step(c, *stream);
    // Chunks are already on the wire (writeChunk flushes); this only sends
    // what may be left and is a no-op otherwise. A failure means the client
    // is gone, which the loop's next turn notices.
    tools::Ignore(c.Flush());
    if (next == Step::kStop) break;
  }
  // The writer takes nothing more: a reader waiting to hand over is let go at
  // once, even before the request's context ends.
  stream->Close();
  if (clientGone) logger().ErrorfWithCtx(c.Ctx(), "client gone in middle of stream");
}

Handler::Step Handler::step(RequestContext& c, plugin_use_case::LoadStream& stream) const {
  const tools::Context& ctx = c.Ctx();
  auto message = stream.Receive(ctx);
  if (!message) {
    auto err = ctx.Err();
    logger().ErrorfWithCtx(ctx, "{}", err ? err->Text() : std::string("context done"));
    return Step::kStop;
  }
  if (auto* err = std::get_if<tools::Error>(&*message)) {
    logger().ErrorfWithCtx(ctx, "{}", *err);
    if (auto st = writeChunk(c, std::nullopt, 0, 0, false, RootCause(*err).Text()); !st) {
      logger().ErrorfWithCtx(ctx, "{}",
                             st.error().Wrap("plugin_api Handler LoadData writeChunk failed"));
    }
    return Step::kStop;
  }
  auto& chunk = std::get<plugin_use_case::Chunk>(*message);
  const bool complete = chunk.Complete;
  if (auto st = writeChunk(c, std::move(chunk)); !st) {
    logger().ErrorfWithCtx(ctx, "{}",
                           st.error().Wrap("plugin_api Handler LoadData writeChunk failed"));
    return Step::kStop;
  }
  return complete ? Step::kStop : Step::kGoOn;
}

namespace {

// The most a chunk puts into one write. A larger one (all rows of a load
// without a limit) goes out as consecutive writes of this size with one flush
// after the last: the client receives the same bytes, and the server holds the
// chunk once instead of three times (its text, the answer's pending bytes and
// the framed copy that goes to the socket).
constexpr std::size_t kMaxWriteBytes = 4 << 20;

// The "module_api" texts keep the name this package had when they were first
// written: operators search the logs for them as they are.
tools::Status writeBytes(RequestContext& w, std::string_view bytes) {
  // The object leaves at once: it must not wait for the next one.
  while (bytes.size() > kMaxWriteBytes) {
    if (auto st = w.Write(bytes.substr(0, kMaxWriteBytes)); !st)
      return tools::Fail(st.error(), "module_api - writeChunk Write failed");
    bytes.remove_prefix(kMaxWriteBytes);
  }
  if (auto st = w.WriteChunk(bytes); !st)
    return tools::Fail(st.error(), "module_api - writeChunk Write failed");
  return {};
}

}  // namespace

tools::Status writeChunk(RequestContext& w, const std::optional<std::vector<pc::Row>>& data,
                         std::int64_t progress, std::int64_t total, bool complete,
                         const std::string& error) {
  pc::DataChunk chunk{
      .Data = data, .Progress = progress, .Total = total, .Complete = complete, .Error = error};
  auto bytes = tools::json::Marshal(chunk);
  if (!bytes) return tools::Fail(bytes.error(), "module_api - writeChunk Marshal failed");
  return writeBytes(w, *bytes);
}

tools::Status writeChunk(RequestContext& w, plugin_use_case::Chunk chunk) {
  if (chunk.Json.size() > kMaxWriteBytes) return writeBytes(w, chunk.Json);
  if (auto st = w.WriteOwnedChunk(std::move(chunk.Json)); !st)
    return tools::Fail(st.error(), "module_api - writeChunk Write failed");
  return {};
}

tools::Error RootCause(const tools::Error& err) {
  tools::Error current = err;
  for (;;) {
    if (std::any_cast<tools::server_errors::ServiceError>(&current.Payload()) != nullptr)
      return current;
    auto cause = current.Cause();
    if (!cause) return current;
    current = std::move(*cause);
  }
}

}  // namespace extractor::plugin_api
