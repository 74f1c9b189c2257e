#pragma once
// The health check: answers the program's version and success 1, as every
// program of the platform does.

#include "tools/program/health-check/health_check.hpp"

namespace extractor::health_check {

using tools::program::health_check::Handler;
using tools::program::health_check::Interface;
using tools::program::health_check::NewHandler;
using tools::program::health_check::ResponseBody;

}  // namespace extractor::health_check
