#pragma once
// The self-description both extractors give (the Info operation): labels in
// Russian and English, every field required, the user's SQL as the one query
// field.

#include <string>
#include <vector>

#include "tools/remote/plugin-client/plugin_client.hpp"
#include "tools/types/types.hpp"

namespace extractor::plugin_use_case {

std::vector<tools::types::LabelLanguage> Labels(std::string ru, std::string en);
// A required field with its labels.
tools::types::FieldInfo RequiredField(std::string name, std::string type, std::string ru,
                                      std::string en);
// The Info answer of an extractor over SQL: name labels it in both languages,
// connect lists its connection fields (those of type password are kept
// secure), and the version is this program's.
tools::plugin_client::InfoResponse SqlInfo(std::string sys_name, const std::string& name,
                                           std::string cache_type,
                                           std::vector<tools::types::FieldInfo> connect);

}  // namespace extractor::plugin_use_case
