#pragma once
// The HTTP handlers of the extractor interface under /api/v1, shared by both
// extractors: bind the JSON body, call the use case, answer with a record,
// with the rest service's error answer, or, for load-data, with a stream of
// DataChunk objects written while the rows are read.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend/extractor/api/http/router.hpp"
#include "platform/backend/extractor/internal/tools/rest-service/rest_service.hpp"
#include "platform/backend/extractor/internal/use-case/plugin-use-case/interface.hpp"
#include "tools/core/error.hpp"
#include "tools/http/request_context.hpp"
#include "tools/logging/logger.hpp"
#include "tools/remote/plugin-client/plugin_client.hpp"

namespace extractor::plugin_api {

// Where LoadDataMiddleware leaves the bound LoadDataRequest for LoadData.
inline constexpr std::string_view kBodyKey = "body";

struct Options {
  // The routes this program offers: all six unless the program names fewer.
  std::vector<http::ModuleRoute> Routes = http::AllModuleRoutes();
  // Where the stream's failures are logged; the system logger when null.
  std::shared_ptr<const tools::logging::Logger> Logger;
};
using Option = std::function<void(Options&)>;
Option WithRoutes(std::vector<http::ModuleRoute> routes);
Option WithLogger(std::shared_ptr<const tools::logging::Logger> logger);

class Handler final : public http::ModuleApi {
 public:
  Handler(std::shared_ptr<rest_service::Service> restService,
          std::shared_ptr<plugin_use_case::Interface> pluginUseCase, Options options);

  std::vector<http::ModuleRoute> Routes() const override { return routes_; }
  void Info(tools::http::RequestContext& c) override;
  void CheckConnection(tools::http::RequestContext& c) override;
  void GetDsn(tools::http::RequestContext& c) override;
  void GetColumns(tools::http::RequestContext& c) override;
  void GetRows(tools::http::RequestContext& c) override;
  void LoadDataMiddleware(tools::http::RequestContext& c) override;
  void LoadData(tools::http::RequestContext& c) override;

 private:
  enum class Step { kGoOn, kStop };
  Step step(tools::http::RequestContext& c, plugin_use_case::LoadStream& stream) const;
  const tools::logging::Logger& logger() const;

  const std::shared_ptr<rest_service::Service> restService_;
  const std::shared_ptr<plugin_use_case::Interface> pluginUseCase_;
  const std::vector<http::ModuleRoute> routes_;
  const std::shared_ptr<const tools::logging::Logger> logger_;
};

// Stops the program when a collaborator is missing.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<rest_service::Service> restService,
                                    std::shared_ptr<plugin_use_case::Interface> pluginUseCase,
                                    std::vector<Option> options = {});

// Writes one DataChunk as compact JSON with one write (the caller flushes).
tools::Status writeChunk(tools::http::RequestContext& w,
                         const std::optional<std::vector<tools::plugin_client::Row>>& data,
                         std::int64_t progress, std::int64_t total, bool complete,
                         const std::string& error);
// The same for a chunk the reader has already encoded, whose text the answer
// takes over (not copied); one larger than 4 MiB goes out in consecutive
// writes of at most that size, then one flush.
tools::Status writeChunk(tools::http::RequestContext& w, plugin_use_case::Chunk chunk);

// The error whose text an error chunk carries: the innermost cause, where a
// ServiceError counts as innermost (its source is not followed).
tools::Error RootCause(const tools::Error& err);

}  // namespace extractor::plugin_api
