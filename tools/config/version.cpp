/*
 * Holds the version text and returns "1.0.0" while it is empty.
 */
#include "tools/config/version.hpp"

namespace tools {

std::string VersionText;

std::string GetVersion() {
  return VersionText.empty() ? std::string("1.0.0") : VersionText;
}

}  // namespace tools
