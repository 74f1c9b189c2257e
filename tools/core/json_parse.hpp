#pragma once
// A whole JSON text at once: Parse gives its value, Validate only says
// whether it is one (what Unmarshal checks before it binds anything).

#include <boost/json.hpp>
#include <string_view>

#include "tools/core/error.hpp"

namespace tools::json {

// Parses one JSON text. A number beyond the range of a double fails
// ("json: invalid JSON: number out of range", payload NumberOutOfRange); the
// error never quotes the text.
Result<boost::json::value> Parse(std::string_view text);

// Checks that text is one valid JSON text, as Parse would, keeping nothing.
Status Validate(std::string_view text);

}  // namespace tools::json
