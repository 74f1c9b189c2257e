#pragma once
// The one reading of a JSON text: Scanner reads every text our programs take
// (one value, then only white space), token by token, checking as it goes.
// Parse, Validate, Rewrite and the binding reader are built on it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools::json {

struct ReadOptions {
  // Containers nested deeper than this are refused; 0 takes any depth (the
  // scanner keeps its own stack, never the call stack).
  std::size_t max_depth = 64;
  // Takes an escaped UTF-16 half without its other half ("\ud800"), which
  // some databases keep in their JSON values; refused otherwise.
  bool lone_surrogates = false;
  // Containers already open around the text, when it is a value cut out of a
  // larger one: they count toward max_depth, so the value gets only the
  // levels its text had left (none at all once they are used up).
  std::size_t outer_depth = 0;
};

enum class Token : std::uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,    // the one value was read and only white space followed
  kError,  // the text is not one JSON value; Why() says what is wrong
};

// Reads a JSON text token by token and checks it as it goes: every token it
// hands out is well formed and in its place, and after the one value nothing
// but white space may follow. Strings and numbers are handed out as written;
// numbers are checked for their grammar only (ReadNumber reads them).
class Scanner {
 public:
  explicit Scanner(std::string_view text, ReadOptions opts = {})
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), opts_(opts) {}

  Token Next();
  // kKey, kString: the text between the quotes, escapes as written;
  // kNumber: the number's text.
  std::string_view Text() const { return text_; }
  // kKey, kString: whether Text() holds an escape (Unescape gives the value).
  bool Escaped() const { return escaped_; }
  // Containers open after the last token.
  std::size_t Depth() const { return stack_.size(); }
  // Where the last token ended, from the start of the text.
  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // kError: what is wrong ("syntax error", "extra data", ...).
  std::string_view Why() const { return why_; }

 private:
  enum class State : std::uint8_t { kValue, kFirstKey, kFirstElement, kAfter, kDone, kError };
  void Blanks();
  Token Fail(std::string_view why);
  Token Key();
  Token Value();
  Token Open(char c, State next, Token t);
  Token Close(Token t);
  Token String(Token t);
  Token StringRest(Token t, const char* start, const char* p);
  Token NumberToken();
  Token Literal(std::string_view word, Token t);

  const char* p_;
  const char* begin_;
  const char* end_;
  ReadOptions opts_;
  State state_ = State::kValue;
  std::vector<char> stack_;  // '{' or '[' per open container
  std::string_view text_;
  bool escaped_ = false;
  std::string_view why_;
};

// The value of a string's text as Scanner hands it out, in place of out's
// content. An escaped UTF-16 half without its other half becomes the three
// bytes UTF-8 would give it (not valid UTF-8; AppendString writes it back).
void Unescape(std::string_view text, std::string& out);

// The value of the last string or key token, unescaped in scratch only when
// it has to be.
inline std::string_view StringValue(const Scanner& s, std::string& scratch) {
  if (!s.Escaped()) return s.Text();
  Unescape(s.Text(), scratch);
  return scratch;
}

}  // namespace tools::json
