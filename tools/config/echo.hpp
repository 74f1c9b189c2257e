#pragma once
// The echo of the effective configuration: its key tree with secrets masked,
// written as environment lines, YAML or JSON.

#include <string>
#include <string_view>

#include "tools/config/config.hpp"

namespace tools::config {

// Replaces the value of every key named password or token (any letter case,
// any depth) and the password in the user information of URLs by "***".
void MaskSecrets(Map& tree);
std::string MaskURLPassword(std::string_view text);

std::string RenderEnv(const Map& tree, std::string_view env_prefix);
std::string RenderYAML(const Map& tree);
std::string RenderJSON(const Map& tree);

}  // namespace tools::config
