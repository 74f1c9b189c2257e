#pragma once
// Pieces of the key=value text form of log lines, shared by the standard log
// and the system logger's text formatter.

#include <chrono>
#include <string>
#include <string_view>

namespace tools::logging {

// True when the value must be written between double quotes: any character
// outside ASCII letters, digits and - . _ / @ ^ +. The empty value is bare.
bool NeedsQuoting(std::string_view value);

// Appends value with backslash escapes: \" and \\, \a \b \f \n \r \t \v,
// \xHH for other control bytes and invalid UTF-8, \uHHHH / \UHHHHHHHH for
// non-printable code points; printable non-ASCII characters are kept as they
// are. The result holds no line break and no control character.
void AppendEscaped(std::string& out, std::string_view value);

// Appends value between double quotes, escaped as AppendEscaped does.
void AppendQuoted(std::string& out, std::string_view value);

// Appends key=value, quoting the value when needed.
void AppendKeyValue(std::string& out, std::string_view key, std::string_view value);

// The time in local time as "2006-01-02 15:04:05" (no fraction, no zone).
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

}  // namespace tools::logging
