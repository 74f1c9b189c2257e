#pragma once
// The metrics endpoint: the CPU and memory use of the program's own process.

#include <memory>
#include <tuple>

#include "tools/core/json.hpp"
#include "tools/http/request_context.hpp"
#include "tools/program/metrics-service/metrics_service.hpp"
#include "tools/program/rest-errors/rest_errors.hpp"

namespace tools::program::metrics {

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
// Failures are answered by restService, the program's own rest service.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<metrics_service::Service> service,
                                    std::shared_ptr<const rest_errors::ErrorResponder> restService);

}  // namespace tools::program::metrics
