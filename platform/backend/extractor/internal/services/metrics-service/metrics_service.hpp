#pragma once
// The readings of the program's own process behind the metrics endpoint.

#include "tools/program/metrics-service/metrics_service.hpp"

namespace extractor::metrics_service {

using tools::program::metrics_service::Desc;
using tools::program::metrics_service::NewService;
using tools::program::metrics_service::NewServiceFor;
using tools::program::metrics_service::Service;

}  // namespace extractor::metrics_service
