#pragma once
// The metrics endpoint: the CPU and memory use of the program's own process.

#include <memory>
#include <tuple>

#include "platform/backend/extractor/internal/services/metrics-service/metrics_service.hpp"
#include "platform/backend/extractor/internal/tools/rest-service/rest_service.hpp"
#include "tools/core/json.hpp"
#include "tools/http/request_context.hpp"

namespace extractor::metrics {

struct ResponseMetrics {
  double CPU = 0;
  double Memory = 0;
};

inline auto JsonFields(std::type_identity<ResponseMetrics>) {
  return std::tuple{tools::json::Field("cpu", &ResponseMetrics::CPU),
                    tools::json::Field("memory", &ResponseMetrics::Memory)};
}

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void GetMetrics(tools::http::RequestContext& c) = 0;
};

// Both collaborators must be present: a missing one stops the program.
// Failures are answered by restService: the extractors' rest service, or the
// rest service of another program that shares this endpoint.
std::shared_ptr<Handler> NewHandler(
    std::shared_ptr<metrics_service::Service> service,
    std::shared_ptr<const rest_service::ErrorResponder> restService);

}  // namespace extractor::metrics
