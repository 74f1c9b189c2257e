#pragma once
// What every program needs from its first line on, each in its own header:
// include the one you use. This header is kept for includers not moved yet.

#include "tools/config/exit.hpp"
#include "tools/config/not_nil.hpp"
#include "tools/config/version.hpp"
