#pragma once
// The extractor interface as druid-extractor offers it: the shared handlers
// over the routes Druid can serve. Druid's SQL API gives neither a connection
// string nor a counted page, so get-dsn and get-rows are not offered.

#include <vector>

#include "platform/backend/extractor/api/http/router.hpp"

namespace druid_extractor::plugin_api {

inline const std::vector<extractor::http::ModuleRoute>& Routes() {
  using extractor::http::ModuleRoute;
  static const std::vector<ModuleRoute> routes = {ModuleRoute::kInfo, ModuleRoute::kCheckConnection,
                                                  ModuleRoute::kGetColumns, ModuleRoute::kLoadData};
  return routes;
}

}  // namespace druid_extractor::plugin_api
