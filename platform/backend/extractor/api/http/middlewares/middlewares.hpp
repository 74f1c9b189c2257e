#pragma once
// The request log and the panic answer in front of the extractor routes: the
// ones every program of the platform runs.

#include "tools/program/middlewares/middlewares.hpp"

namespace extractor::middlewares {

using tools::program::middlewares::FormatRequestLine;
using tools::program::middlewares::LogPanicReport;
using tools::program::middlewares::Recovery;
using tools::program::middlewares::SkipPaths;
using tools::program::middlewares::SystemLog;

}  // namespace extractor::middlewares
