#pragma once
// Writing a JSON text again as our writer writes it, straight from the
// scanner's tokens without a parsed value: how the values a database keeps
// as JSON text, and the rows of a remote answer, are passed on.

#include <string>
#include <string_view>

#include "tools/core/error.hpp"
#include "tools/core/json_scanner.hpp"

namespace tools::json {

// Writes the value whose first token is first (just read from s) to out as
// our writer writes it: members and elements in their order, texts escaped
// as the writer escapes them, each number as exactly as ReadNumber reads it.
// Fails on an invalid text, or on a number beyond the range of a double
// ("json: invalid JSON: number out of range", payload NumberOutOfRange); out
// then holds part of the value.
Status CopyValue(Scanner& s, Token first, std::string& out);
// Passes over the value whose first token is first; fails on an invalid text.
Status SkipValue(Scanner& s, Token first);
// The one value of text written to out as CopyValue writes it; out is
// unchanged on failure.
Status Rewrite(std::string_view text, std::string& out, ReadOptions opts = {});

}  // namespace tools::json
