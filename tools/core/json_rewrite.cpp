/*
 * Rewrite scans text with a Scanner and hands the first token to CopyValue, which appends each
 * token as the writer writes it until the scanner's depth falls back to where the value began.
 * Strings are re-escaped by AppendString, and numbers are re-read by ReadNumber and written as
 * integers or by AppendDouble. SkipValue walks the same tokens and writes nothing. Rewrite
 * truncates out back to its earlier length on any failure.
 */
#include "tools/core/json_rewrite.hpp"

#include <charconv>

#include "tools/core/json_numbers.hpp"
#include "tools/core/json_text.hpp"
#include "tools/core/json_writer.hpp"

namespace tools::json {

using namespace text;

namespace {

bool IsBegin(Token t) {
  return t == Token::kBeginObject || t == Token::kBeginArray;
}

}  // namespace

Status CopyValue(Scanner& s, Token t, std::string& out) {
  // A begin token has already pushed its container, so the value ends when Depth drops one below
  // the current level; a scalar leaves Depth unchanged and ends at once.
  const std::size_t depth = s.Depth() - (IsBegin(t) ? 1 : 0);
  std::string scratch;
  bool comma = false;  // a value came before, in the same container
  for (;;) {
    // A comma precedes every value after the first in its container; closing brackets never take
    // one, and openers and keys clear the flag so what follows them has none.
    if (comma && t != Token::kEndObject && t != Token::kEndArray) out.push_back(',');
    comma = true;
    switch (t) {
      case Token::kBeginObject:
        out.push_back('{');
        comma = false;
        break;
      case Token::kBeginArray:
        out.push_back('[');
        comma = false;
        break;
      case Token::kEndObject:
        out.push_back('}');
        break;
      case Token::kEndArray:
        out.push_back(']');
        break;
      case Token::kKey:
        AppendString(out, StringValue(s, scratch), true, true);
        out.push_back(':');
        comma = false;
        break;
      case Token::kString:
        AppendString(out, StringValue(s, scratch), true, true);
        break;
      case Token::kNumber: {
        const Number n = ReadNumber(s.Text());
        // The longest text is 20 bytes ("-9223372036854775808", or twenty digits for a uint64), so
        // 24 always holds it.
        char buf[24];
        switch (n.kind) {
          case Number::kInt64:
            out.append(buf, std::to_chars(buf, buf + sizeof buf, n.i).ptr);
            break;
          case Number::kUint64:
            out.append(buf, std::to_chars(buf, buf + sizeof buf, n.u).ptr);
            break;
          case Number::kDouble:
            AppendDouble(out, n.d);
            break;
          case Number::kOutOfRange:
            return std::unexpected(OutOfRange(s.Text()));
        }
        break;
      }
      case Token::kTrue:
        out.append("true");
        break;
      case Token::kFalse:
        out.append("false");
        break;
      case Token::kNull:
        out.append("null");
        break;
      case Token::kEnd:
        return Fail(Invalid(kIncomplete));
      case Token::kError:
        return Fail(Invalid(s.Why()));
    }
    if (s.Depth() == depth) return {};
    t = s.Next();
  }
}

Status SkipValue(Scanner& s, Token t) {
  const std::size_t depth = s.Depth() - (IsBegin(t) ? 1 : 0);
  for (;;) {
    if (t == Token::kError) return Fail(Invalid(s.Why()));
    if (t == Token::kEnd) return Fail(Invalid(kIncomplete));
    if (s.Depth() == depth) return {};
    t = s.Next();
  }
}

Status Rewrite(std::string_view text, std::string& out, ReadOptions opts) {
  Scanner s(text, opts);
  const std::size_t size = out.size();
  Status st = CopyValue(s, s.Next(), out);
  // Only the end of text may follow the one value; otherwise the scanner has failed and Why says
  // why, for example "extra data".
  if (st && s.Next() != Token::kEnd) st = Fail(Invalid(s.Why()));
  if (!st) out.resize(size);
  return st;
}

}  // namespace tools::json
