#pragma once
// Timestamps and dates of the server's text form as the RFC 3339 text in UTC
// that the JSON answers carry.

#include <cstdint>
#include <string>
#include <string_view>

namespace questdb_extractor::plugin_service {

// Reads "YYYY-MM-DD[( |T)HH:MM:SS[.f...][Z|±HH[:MM[:SS]]]]" as seconds and
// nanoseconds since 1970-01-01 UTC. A value without a zone is taken as UTC.
// Anything else (an era suffix, infinity, years beyond four digits) is not
// read, and the caller keeps the server's text.
bool ParseTime(std::string_view s, std::int64_t* sec, std::int32_t* nsec);

// RFC 3339 in UTC with as many fraction digits as needed, quoted; false for a
// year outside 0 to 9999.
bool AppendTime(std::string& out, std::int64_t sec, std::int32_t nsec);

// The form servers send, "YYYY-MM-DD[( |T)HH:MM:SS[.f...]]" with no zone or a
// zero one, of a valid date and a time of day without a leap second: its
// RFC 3339 text is the same digits rearranged, with no arithmetic on the
// calendar. Appends the quoted text; false (nothing appended) for any other
// form, which AppendTime's general path then reads.
bool AppendPlainTime(std::string& out, std::string_view s);

}  // namespace questdb_extractor::plugin_service
