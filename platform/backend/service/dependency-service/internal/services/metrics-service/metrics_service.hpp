#pragma once
// The readings of the program's own process behind the metrics endpoint.

#include "tools/program/metrics-service/metrics_service.hpp"

namespace depsvc::metrics_service {

using tools::program::metrics_service::NewService;
using tools::program::metrics_service::Service;

}  // namespace depsvc::metrics_service
