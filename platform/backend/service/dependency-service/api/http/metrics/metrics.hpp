#pragma once
// The metrics endpoint: the CPU and memory use of the program's own process,
// answered as the extractors do; failures go through this program's rest
// service.

#include <memory>

#include "platform/backend/extractor/api/http/metrics/metrics.hpp"
#include "platform/backend/extractor/internal/services/metrics-service/metrics_service.hpp"
#include "platform/backend/service/dependency-service/internal/tools/rest-service/rest_service.hpp"
#include "tools/http/request_context.hpp"

namespace depsvc::metrics {

using extractor::metrics::Handler;
using extractor::metrics::ResponseMetrics;

// Both collaborators must be present: a missing one stops the program.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<extractor::metrics_service::Service> service,
                                    std::shared_ptr<rest_service::Service> restService);

}  // namespace depsvc::metrics
