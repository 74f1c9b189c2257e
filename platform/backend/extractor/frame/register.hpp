#pragma once
// The extractors' discovery registration on the shared registration task.

#include "tools/core/context.hpp"
#include "tools/di/di.hpp"
#include "tools/lifecycle/lifecycle.hpp"
#include "tools/program/registration/registration.hpp"

namespace extractor::frame {

// The extractors' registration: look-up by the program name, 15-second
// back-off logging through the system logger, then the broker connection
// and the broker log sink under the display name and the identifier; hook
// "serviceRegistry" at its place in kStopOrder, 10 seconds.
void registerService(const tools::Context& ctx, tools::lifecycle::Group& group,
                     tools::di::Container& container, tools::lifecycle::Terminator& terminator);

}  // namespace extractor::frame
