#pragma once
// Reading the numbers of JSON texts exactly, whatever their exponent: an
// integer that fits 64 bits stays it, any other number is the correctly
// rounded double of its text (written again by the writer as the shortest
// text that reads back to it).

#include <cstdint>
#include <string>
#include <string_view>

namespace tools::json {

// The correctly rounded double of the text of a JSON number (text must be one).
// A value beyond the largest finite double has no JSON form: out is then the
// infinity of its sign and the result false. A value below the smallest
// subnormal rounds to zero of its sign, as IEEE rounding gives.
bool ReadDouble(std::string_view text, double& out);

namespace detail {
// The power of ten of the first significant digit of the text of a nonzero
// JSON number (2 for 123, -3 for 0.00123e0, 997 for 0.001e1000). The exponent
// saturates far beyond the length of any text, so the sign is right however
// many digits the number has.
std::int64_t DecimalOrder(std::string_view text);
}  // namespace detail

// A number's text read exactly: an integer that fits 64 bits as that integer,
// any other number as its correctly rounded double, and a number beyond the
// largest finite double as out of range (no JSON form). A negative zero (-0)
// is the double -0.0, as every other reader of decimal text takes it.
struct Number {
  enum Kind { kInt64, kUint64, kDouble, kOutOfRange } kind = kInt64;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};
Number ReadNumber(std::string_view text);

// The payload of the error for a number beyond the range of a double.
struct NumberOutOfRange {
  std::string text;  // the number as written
};

namespace detail {

// An integer text (as JSON writes one) read into a 64-bit value as Parse
// reads it; false when it is not such an integer.
bool ReadInteger(std::string_view text, std::int64_t& i, std::uint64_t& u, bool& is_unsigned);

}  // namespace detail

}  // namespace tools::json
