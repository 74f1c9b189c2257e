#pragma once
// The values in which the druid-extractor's frame differs from the other extractor's.

#include "platform/backend/extractor/frame/config.hpp"

namespace druid_extractor::config {

extractor::frame::Program ProgramValues();

}  // namespace druid_extractor::config
