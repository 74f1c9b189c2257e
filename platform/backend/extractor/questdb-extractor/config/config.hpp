#pragma once
// The values in which the questdb-extractor's frame differs from the other extractor's.

#include "platform/backend/extractor/frame/config.hpp"

namespace questdb_extractor::config {

extractor::frame::Program ProgramValues();

}  // namespace questdb_extractor::config
