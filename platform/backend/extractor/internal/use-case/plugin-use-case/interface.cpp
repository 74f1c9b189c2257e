// The use-case interface is header-only; this unit keeps the package a
// library that other packages can link.
#include "platform/backend/extractor/internal/use-case/plugin-use-case/interface.hpp"
