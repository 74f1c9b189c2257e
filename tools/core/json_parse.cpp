#include "tools/core/json_parse.hpp"

#include <vector>

#include "tools/core/json_numbers.hpp"
#include "tools/core/json_scanner.hpp"
#include "tools/core/json_text.hpp"

namespace tools::json {

using namespace text;

Result<boost::json::value> Parse(std::string_view text) {
  Scanner s(text);
  boost::json::value_stack st;
  st.reset();
  // Per open container, the values it holds so far.
  std::vector<std::size_t> counts;
  std::string scratch;
  for (;;) {
    const Token t = s.Next();
    switch (t) {
      case Token::kBeginObject:
      case Token::kBeginArray:
        counts.push_back(0);
        continue;
      case Token::kEndObject:
        st.push_object(counts.back());
        counts.pop_back();
        break;
      case Token::kEndArray:
        st.push_array(counts.back());
        counts.pop_back();
        break;
      case Token::kKey:
        st.push_key(StringValue(s, scratch));
        continue;
      case Token::kString:
        st.push_string(StringValue(s, scratch));
        break;
      case Token::kNumber: {
        const Number n = ReadNumber(s.Text());
        switch (n.kind) {
          case Number::kInt64:
            st.push_int64(n.i);
            break;
          case Number::kUint64:
            st.push_uint64(n.u);
            break;
          case Number::kDouble:
            st.push_double(n.d);
            break;
          case Number::kOutOfRange:
            return std::unexpected(OutOfRange(s.Text()));
        }
        break;
      }
      case Token::kTrue:
      case Token::kFalse:
        st.push_bool(t == Token::kTrue);
        break;
      case Token::kNull:
        st.push_null();
        break;
      case Token::kEnd:
        return st.release();
      case Token::kError:
        return std::unexpected(Invalid(s.Why()));
    }
    if (!counts.empty()) ++counts.back();
  }
}

namespace {

// A plain loop: find_first_of("eE") would call memchr once per byte of the
// number, which is most of the checking time of a body full of numbers.
bool HasExponent(std::string_view n) {
  for (const char c : n) {
    if ((c | 0x20) == 'e') return true;
  }
  return false;
}

}  // namespace

Status Validate(std::string_view text) {
  Scanner s(text);
  for (;;) {
    switch (s.Next()) {
      case Token::kNumber: {
        // Only a long number or one with an exponent can leave a double's
        // range; every other one is read when it is bound.
        const std::string_view n = s.Text();
        if (n.size() > 300 || HasExponent(n)) {
          double d;
          if (!ReadDouble(n, d)) return std::unexpected(OutOfRange(n));
        }
        break;
      }
      case Token::kEnd:
        return {};
      case Token::kError:
        return std::unexpected(Invalid(s.Why()));
      default:
        break;
    }
  }
}

}  // namespace tools::json
