#pragma once
// The request log and the panic answer in front of the routes: the ones every
// program of the platform runs.

#include "tools/program/middlewares/middlewares.hpp"

namespace depsvc::middlewares {

using tools::program::middlewares::LogPanicReport;
using tools::program::middlewares::Recovery;
using tools::program::middlewares::SystemLog;

}  // namespace depsvc::middlewares
