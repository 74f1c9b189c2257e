#pragma once
// Texts every JSON entry point must judge alike (a body, a remote answer, a
// configuration file, the parser itself): accepted, with the value they hold
// written back compactly, or refused.

#include <optional>
#include <string>
#include <vector>

namespace tools::testing {

struct JsonText {
  std::string text;
  // The value written back by our writer; none: the text is refused.
  std::optional<std::string> value;
};

inline const std::vector<JsonText>& JsonTexts() {
  using namespace std::string_literals;
  static const std::vector<JsonText> texts = {
      {R"({})", "{}"},
      {" \t\r\n{\"a\" : [1, \"x\", null, true]} \n\t\r ", R"({"a":[1,"x",null,true]})"},
      {R"({"connect_fields":[{"name":"host","value":"a"}]})",
       R"({"connect_fields":[{"name":"host","value":"a"}]})"},
      // One value and white space, nothing else.
      {R"({"connect_fields":[{"name":"host","value":"a"}]} trailing)", std::nullopt},
      {R"({"connect_fields":[{"name":"host","value":"a"}]}])", std::nullopt},
      {R"({"connect_fields":[{"name":"host","value":"a"}]}{"connect_fields":[]})", std::nullopt},
      {R"({} x)", std::nullopt},
      {"{}\0"s, std::nullopt},
      {"{} \0"s, std::nullopt},
      {R"({"a":1} {"a":2})", std::nullopt},
      {R"([1] 2)", std::nullopt},
      {R"({},)", std::nullopt},
      {R"({} /* c */)", std::nullopt},
      {"{}\f", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {R"({"a":1)", std::nullopt},
      {R"({"a" 1})", std::nullopt},
      {"{\"a\":\"\x01\"}", std::nullopt},
      // Plain text is read many bytes at a time, or byte by byte near the end
      // of the text: the byte that ends it (quote, escape, control character,
      // multi-byte sequence, end of the text) is found wherever it falls, and
      // the bytes next to those that end it (space, !, #, [, ], ~, DEL) are
      // plain.
      {R"("01234567")", R"("01234567")"},
      {R"(["0123456789abcdef","",""])", R"(["0123456789abcdef","",""])"},
      {"[\" !#[]~\x7f\",\"\xc2\xa2\xc3\x9c\xdc\x80\xe2\x80\xa2\"]",
       "[\" !#[]~\x7f\",\"\xc2\xa2\xc3\x9c\xdc\x80\xe2\x80\xa2\"]"},
      {R"(["abcdefgh\n","abcdefg\\","abcdefghijklmno\"","\u0041bcdefgh"])",
       R"(["abcdefgh\n","abcdefg\\","abcdefghijklmno\"","Abcdefgh"])"},
      {"{\"abcdefg\xc3\xa9\\\"x\":\"\xc3\xa9\\\"x\"}",
       "{\"abcdefg\xc3\xa9\\\"x\":\"\xc3\xa9\\\"x\"}"},
      {"[\"abcdefg\x01\",\"0123456789\"]", std::nullopt},
      {"[\"abcdefghijklmno\x1f\"]", std::nullopt},
      {"[\"abc\0\"]"s, std::nullopt},
      {"[\"abcdefg\xc3\",\"0123456789\"]", std::nullopt},
      {"[\"abc\x80\",\"\x9f\"]", std::nullopt},
      {R"(["abcdefghij)", std::nullopt},
      {R"("abcdefghij)", std::nullopt},
      {R"("abc)", std::nullopt},
      {R"({"abcdefghij")", std::nullopt},
      {"{\"a\":\"\xff\"}", std::nullopt},
      {R"({"a":"\ud800"})", std::nullopt},
      {R"({"a":"\ud83d\ude00"})", "{\"a\":\"\xf0\x9f\x98\x80\"}"},
      {R"({"a":01})", std::nullopt},
      {R"({"a":1.})", std::nullopt},
      {R"({"a":-})", std::nullopt},
      {R"({"a":1e400})", std::nullopt},
      {R"({"a":1e-400})", R"({"a":0})"},
      // A negative zero is the double -0, however it is written.
      {R"([-0,-0.0,-0e7,0,-0.5,{"z":-0}])", R"([-0,-0,-0,0,-0.5,{"z":-0}])"},
      // Any number the grammar allows, whatever the size of its exponent.
      {R"([0e99999999999999999999,0.000E+99999999999999999999,-0e-99999999999999999999])",
       "[0,0,-0]"},
      {R"([1e-99999999999999999999,-1e-2147483648,123.456e-2147483650])", "[0,-0,0]"},
      {R"([0e2147483648,1000e-326,100e-326,0.00003e-319])", "[0,1e-323,0,5e-324]"},
      {R"([1e2147483648])", std::nullopt},
      {R"([-1e99999999999999999999])", std::nullopt},
      {R"([0.0000000001e99999999999])", std::nullopt},
      {R"([100000000000000000000000e-2147483670])", "[0]"},
      // 64 levels at most.
      {std::string(64, '[') + std::string(64, ']'), std::string(64, '[') + std::string(64, ']')},
      {std::string(65, '[') + std::string(65, ']'), std::nullopt},
  };
  return texts;
}

}  // namespace tools::testing
