/*
 * Tests the JSON layer of tools/core through its entry points: Parse, Validate, Unmarshal into
 * records and json::Any, Marshal, Writer, Rewrite, ReadDouble and AppendDouble. The number tests
 * require that reading gives the correctly rounded double and that writing gives the shortest text
 * that reads back to the same double. Below 1e21 that text is plain digits, and an out-of-range
 * number is refused with a NumberOutOfRange payload. The text tests check that every entry point
 * judges a shared corpus alike and that depth limits count the levels open around a value. The
 * binding tests map bodies onto Leaf and Tree through their JsonFields tuples and compare the
 * record written back, or the error text, with fixed strings.
 */
#include "tools/core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>

#include "tools/testing/json-texts/json_texts.hpp"

namespace tools {
namespace {

// The bits of the number a JSON text reads as, through the reader every
// service uses.
std::uint64_t ReadBits(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  // A one-element array is unwrapped, so the same helper can check a number both bare and inside
  // brackets; anything else that is not a double fails the test.
  if (v && v->is_array() && v->get_array().size() == 1) v = v->get_array()[0];
  // EXPECT_TRUE above does not stop the test, so a failed parse still reaches this check and
  // returns 0 instead of dereferencing an empty result.
  if (!v || !v->is_double()) {
    ADD_FAILURE() << text << " did not read as a double";
    return 0;
  }
  // Comparing bit patterns rather than doubles tells -0 from 0 and turns every one-ulp difference
  // into a failure.
  return std::bit_cast<std::uint64_t>(v->get_double());
}

// A false return from AppendDouble is recorded as a failure, but whatever text it appended is
// still returned for comparison.
std::string Written(double d) {
  std::string out;
  EXPECT_TRUE(json::AppendDouble(out, d));
  return out;
}

TEST(JsonNumbers, HardDoublesReadCorrectlyRoundedAndWriteShortest) {
  const std::string halfway_to_smallest =  // exactly 2^-1075: ties to even, to zero
      "2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991"
      "818081799618989828234772285886546332835517796989819938739800539093906315035659515570226392"
      "290858392449105184435931802849936536152500319370457678249219365623669863658480757001585769"
      "269903706311928279558551332927834338409351978015531246597263579574622766465272827220056374"
      "006485499977096599470454020828166226237857393450736339007967761930577506740176324673600968"
      "951340535537458516661134223766678604162159680461914467291840300530057530849048765391711386"
      "591646239524912623653881879636239373280423891018672348497668235089863388587925628302755995"
      "657524455507255189313690836254779186948667994968324049705821028513185451396213837722826145"
      "437693412532098591327667236328125e-324";
  // want is a hexadecimal literal so that its bits are fixed in the source itself, independent of
  // any decimal reading.
  struct Case {
    std::string text;
    double want;          // the correctly rounded double, written in hexadecimal
    std::string written;  // the shortest text that reads back to it
  };
  // Worked tie: 9007199254740993 is 2^53+1, halfway between 2^53 and 2^53+2, where doubles are 2
  // apart, so it goes to the even mantissa 2^53. 9007199254740995 lies halfway between 2^53+2 and
  // 2^53+4 and goes up to the even 2^53+4. 1e23 writes as 1e+23, while 8.589973e9 is below 1e21
  // and writes plainly.
  const std::vector<Case> cases = {
      // 17 significant digits
      {"14871.466378840501", 0x1.d0bbbb24d45c0p+13, "14871.466378840501"},
      {"-906430.6559967041", -0x1.ba97d4fdecccdp+19, "-906430.6559967041"},
      {"0.30000000000000004", 0x1.3333333333334p-2, "0.30000000000000004"},
      {"-2.5e-300", -0x1.ac9a7b3b7302fp-996, "-2.5e-300"},
      {"7.038531e-26", 0x1.5c87fb0000000p-84, "7.038531e-26"},
      {"1e23", 0x1.52d02c7e14af6p+76, "1e+23"},
      {"8.589973e9", 0x1.00004b0400000p+33, "8589973000"},
      {"123456789012345678901234567890", 0x1.8ee90ff6c373ep+96, "1.2345678901234568e+29"},
      // halfway between two doubles: ties go to the even one; a hair above goes up
      {"9007199254740993.0", 0x1.0000000000000p+53, "9007199254740992"},
      {"9007199254740995.0", 0x1.0000000000002p+53, "9007199254740996"},
      {"9007199254740993.0000000001", 0x1.0000000000001p+53, "9007199254740994"},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0, "1"},
      {"1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p+0,
       "1.0000000000000002"},
      // the largest finite value, and a text just below the halfway point above it
      {"1.7976931348623157e308", 0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
      {"1.7976931348623158e308", 0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
      {"-1.7976931348623157e308", -0x1.fffffffffffffp+1023, "-1.7976931348623157e+308"},
      // the smallest normal value, the largest subnormal, the smallest subnormal
      {"2.2250738585072014e-308", 0x1.0000000000000p-1022, "2.2250738585072014e-308"},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022, "2.225073858507201e-308"},
      {"4.9406564584124654e-324", 0x0.0000000000001p-1022, "5e-324"},
      {"2.4703282292062328e-324", 0x0.0000000000001p-1022, "5e-324"},
      {"2.4703282292062327e-324", 0.0, "0"},
      {halfway_to_smallest, 0.0, "0"},
      // below the smallest subnormal: zero of the same sign
      {"1e-400", 0.0, "0"},
      {"-1e-400", -0.0, "-0"},
      // negative zero
      {"-0", -0.0, "-0"},
      {"-0.0", -0.0, "-0"},
      {"-0e5", -0.0, "-0"},
  };
  // Each case is checked four ways: read bare, read inside an array, written from the wanted
  // double, and the written text read back.
  for (const auto& c : cases) {
    // Only the first 40 characters go into the trace, because halfway_to_smallest runs to hundreds
    // of digits.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(ReadBits(c.text), std::bit_cast<std::uint64_t>(c.want));
    // The same rounding is required whether the number stands alone or inside an array.
    EXPECT_EQ(ReadBits("[" + c.text + "]"), std::bit_cast<std::uint64_t>(c.want));
    EXPECT_EQ(Written(c.want), c.written);
    // Written and read again, the value is unchanged.
    double again = 0;
    // ReadDouble gets the written text, not the input, so the shortest form must still carry
    // enough digits to land on the same bits; for example, 5e-324 must read back as the smallest
    // subnormal.
    EXPECT_TRUE(json::ReadDouble(c.written, again));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(again), std::bit_cast<std::uint64_t>(c.want));
  }
}

// From 2^53 to 1e21 doubles are written plainly, with the shortest digits
// that read back to the same double and zeros after them.
TEST(JsonNumbers, LargeDoublesWritePlainWithTheirShortestDigits) {
  struct Case {
    double d;
    std::string written;
  };
  // The cases straddle both ends of the plain range. 2^53-1 and 2^53 sit at the low end, and
  // nextafter(1e21, 0) is the largest double written plainly, while 1e21 itself takes an exponent.
  // -2^63 writes as 9223372036854776000: its shortest digits 9223372036854776 padded with zeros,
  // not the exact integer 9223372036854775808.
  const std::vector<Case> cases = {
      {0x1p53, "9007199254740992"},
      {0x1p53 + 2, "9007199254740994"},
      {-0x1p53, "-9007199254740992"},
      {1e16, "10000000000000000"},
      {123456789012345680.0, "123456789012345680"},
      {-0x1p63, "-9223372036854776000"},
      {0x1p64, "18446744073709552000"},
      {1e20, "100000000000000000000"},
      {1.2345679e20, "123456790000000000000"},
      {8.8574733959e20, "885747339590000000000"},
      {-8.8574733959e20, "-885747339590000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {0x1p53 - 1, "9007199254740991"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(Written(c.d), c.written);
    double back = 0;
    EXPECT_TRUE(json::ReadDouble(c.written, back));
    // The plain text must read back bit for bit, so the zero padding cannot shift the value.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(c.d));
  }
  // Across the range: plain, read back bit for bit, and no longer in digits
  // than the shortest scientific form.
  std::mt19937_64 rng(53);
  // Exponents are drawn uniformly between log10(2^53), about 15.95, and 21, so magnitudes spread
  // evenly per decade across the plain range instead of bunching near 1e21.
  std::uniform_real_distribution<double> exponent(53 * std::log10(2.0), 21);
  for (int i = 0; i < 20000; ++i) {
    // Odd iterations negate, so both signs are covered.
    const double d = std::pow(10.0, exponent(rng)) * (i % 2 ? -1 : 1);
    // pow can round to just outside the range at either end; such draws are skipped, because
    // different writing rules apply there.
    if (std::fabs(d) >= 1e21 || std::fabs(d) < 0x1p53) continue;
    const std::string text = Written(d);
    // There is no point and no exponent: every value in this range is an integer written in plain
    // form.
    ASSERT_EQ(text.find_first_of(".e"), std::string::npos) << text;
    double back = 0;
    ASSERT_TRUE(json::ReadDouble(text, back));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
    char sci[64];
    // to_chars in scientific form with no precision gives the shortest digits that round-trip;
    // that is the reference the plain text is measured against.
    const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    // The mantissa is everything before 'e', with sign and point included; only digits are counted
    // below, so the sign and point do not affect the count.
    const std::string_view mantissa(sci,
                                    static_cast<std::size_t>(std::find(sci, r.ptr, 'e') - sci));
    const auto significant = [](std::string_view t) {
      std::size_t n = 0;
      for (char c : t) n += c >= '0' && c <= '9';
      return n;
    };
    // Trailing zeros of the plain text are padding and are dropped before counting; for example,
    // 123456790000000000000 leaves 12345679, eight digits, as does the mantissa of 1.2345679e+20.
    std::string_view digits(text);
    while (digits.ends_with('0')) digits.remove_suffix(1);
    ASSERT_EQ(significant(digits), significant(mantissa)) << text;
  }
}

TEST(JsonNumbers, IntegersStayExactAndNumbersInsideValuesAreExactToo) {
  // Integers beyond 2^53 and at both ends of the 64-bit ranges must come back as integers, while
  // -0 must come back as a double so its sign survives.
  auto v = json::Parse(
      R"({"i":9007199254740993,"u":18446744073709551615,"n":-9223372036854775808,"z":-0,)"
      R"("d":[14871.466378840501,{"x":-906430.6559967041}]})");
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  // 9007199254740993 has no exact double, so this matches only if the parser kept it as an int64.
  EXPECT_EQ(o.at("i"), boost::json::value(std::int64_t{9007199254740993}));
  // UINT64_MAX needs the unsigned kind; it does not fit an int64.
  EXPECT_EQ(o.at("u"), boost::json::value(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(o.at("n").as_int64(), std::numeric_limits<std::int64_t>::min());
  // -0 has no integer form distinct from 0, so it must be a double with the sign bit set.
  ASSERT_TRUE(o.at("z").is_double());
  EXPECT_TRUE(std::signbit(o.at("z").get_double()));
  std::string out;
  // Writer appends into out; writing the parsed tree must reproduce the input byte for byte, with
  // no number reformatted.
  json::Writer w(out);
  ASSERT_TRUE(w.Value(*v));
  EXPECT_EQ(out,
            R"({"i":9007199254740993,"u":18446744073709551615,"n":-9223372036854775808,"z":-0,)"
            R"("d":[14871.466378840501,{"x":-906430.6559967041}]})");

  // Records: a double member gets the exact double, an integer member the exact integer.
  struct Holder {
    std::vector<double> D;
    std::int64_t I = 0;
  } h;
  // Unmarshal into a vector of doubles must give the same correctly rounded bits as Parse, down to
  // the subnormal-free -2.5e-300.
  ASSERT_TRUE(json::Unmarshal(R"([14871.466378840501,-2.5e-300])", h.D));
  ASSERT_EQ(h.D.size(), 2u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(h.D[0]),
            std::bit_cast<std::uint64_t>(0x1.d0bbbb24d45c0p+13));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(h.D[1]),
            std::bit_cast<std::uint64_t>(-0x1.ac9a7b3b7302fp-996));
  // INT64_MAX binds exactly into the int64 member; read through a double it would become 2^63,
  // which does not fit.
  ASSERT_TRUE(json::Unmarshal("9223372036854775807", h.I));
  EXPECT_EQ(h.I, std::numeric_limits<std::int64_t>::max());
}

TEST(JsonNumbers, NumbersBeyondTheRangeOfADoubleFailToRead) {
  // 1.7976931348623159e308 lies past the halfway point above the largest double, so it rounds to
  // infinity and counts as out of range; the last text nests the number two levels deep.
  for (std::string text : {"1e400", "-1e400", "1.7976931348623159e308", "[1,{\"a\":2e308}]"}) {
    SCOPED_TRACE(text);
    auto v = json::Parse(text);
    ASSERT_FALSE(v);
    // The message names no number; the offending number travels in the NumberOutOfRange payload
    // instead.
    EXPECT_EQ(v.error().Text(), "json: invalid JSON: number out of range");
    ASSERT_NE(v.error().As<json::NumberOutOfRange>(), nullptr);
    // The payload's text must occur in the input, so it is the number as written, not the whole
    // document.
    EXPECT_NE(text.find(v.error().As<json::NumberOutOfRange>()->text), std::string::npos);
    double d = 0;
    // ReadDouble refuses the same text and leaves an infinity in d.
    EXPECT_FALSE(json::ReadDouble(v.error().As<json::NumberOutOfRange>()->text, d));
    EXPECT_TRUE(std::isinf(d));
  }
}

// Whether a number beyond a double's range is too large or too small follows
// from the power of ten of its first digit, which a number of any length and
// any exponent gives right: the exponent is read whole (saturating), not cut
// short, so that digits past the point cannot outweigh it.
TEST(JsonNumbers, TheOrderOfANumberIsRightWhateverItsExponent) {
  // DecimalOrder gives the power of ten of the first nonzero digit plus the exponent. For
  // 0.001e1000 the first digit is at 10^-3, and adding 1000 gives 997. For 100e-5 it is 10^2 minus
  // 5, giving -3.
  const std::vector<std::pair<std::string, std::int64_t>> exact = {
      {"123", 2},
      {"-0.00123e0", -3},
      {"0.001e1000", 997},
      {"100e-5", -3},
      {"1E+400", 400},
      {"1e1000000000000000", 1000000000000000},
      {"0.0001e1000000000000000", 1000000000000000 - 4},
      {"1000e-1000000000000000", 3 - 1000000000000000},
      {"-9.5e-999999999999999999", -999999999999999999},
  };
  for (const auto& [text, order] : exact) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::detail::DecimalOrder(text), order);
  }
  // Exponents beyond 64 bits saturate far from zero, beyond any count of
  // digits, and keep their sign.
  EXPECT_GT(json::detail::DecimalOrder("0.000001e99999999999999999999999999999"), 1e18);
  // A 1001-digit mantissa with a 100-nines exponent: the digits before the point add to an order
  // that is already saturated without overflowing it.
  EXPECT_GT(json::detail::DecimalOrder("1" + std::string(1000, '0') + "e" + std::string(100, '9')),
            1e18);
  // Negative exponents saturate below -1e18 even when the mantissa adds six places.
  EXPECT_LT(json::detail::DecimalOrder("-1000000e-99999999999999999999999999999"), -1e18);
  EXPECT_LT(json::detail::DecimalOrder("0.0001e-" + std::string(100, '9')), -1e18);
}

TEST(JsonNumbers, RandomDoublesSurviveWritingAndReading) {
  // A fixed seed makes failures reproducible. Raw 64-bit patterns cover subnormals, both zeros and
  // every exponent field evenly; NaN and infinity patterns are skipped, since JSON has no text for
  // them.
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 5000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = Written(d);
    auto v = json::Parse(text);
    ASSERT_TRUE(v) << text;
    // A written double may have no point, as 8589973000 shows, so Parse may give an integer kind;
    // to_number<double> converts it for the bit comparison.
    const double back = v->is_double() ? v->get_double() : v->to_number<double>();
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

// Every reading entry point judges a text alike: the parser, the check of a
// body and the binding straight from text.
TEST(JsonTexts, EveryEntryPointAcceptsOneValueAndRefusesTheRest) {
  // JsonTexts pairs each text with the canonical text it must write as, or with nothing when it
  // must be refused.
  for (const auto& [text, value] : testing::JsonTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // Validate, Parse and Unmarshal into Any must agree on acceptance; the ASSERTs stop at the
    // first disagreement because later lines dereference the results.
    EXPECT_EQ(json::Validate(text).has_value(), value.has_value());
    auto parsed = json::Parse(text);
    ASSERT_EQ(parsed.has_value(), value.has_value());
    json::Any bound;
    auto st = json::Unmarshal(text, bound);
    ASSERT_EQ(st.has_value(), value.has_value());
    if (!value) {
      // A refusal must give the same message from binding as from parsing, not only the same
      // verdict.
      EXPECT_EQ(st.error().Text(), parsed.error().Text());
      continue;
    }
    // Marshal from the parsed tree, Marshal from the bound Any, and Rewrite straight from the text
    // must each produce the same canonical text.
    EXPECT_EQ(json::Marshal(*parsed).value(), *value);
    EXPECT_EQ(json::Marshal(bound).value(), *value);
    std::string rewritten;
    ASSERT_TRUE(json::Rewrite(text, rewritten));
    EXPECT_EQ(rewritten, *value);
  }
}

// A value cut out of a larger text keeps the levels that text had left: the
// levels open around it count, and using them all up leaves it none, never
// any depth at all.
TEST(JsonScanner, LevelsOpenAroundAValueCountTowardTheLimit) {
  // nested(n) is n opening brackets followed by n closing ones: a value n levels deep.
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  struct Case {
    std::size_t max_depth, outer_depth;
    std::string text;
    bool ok;
  };
  // With max_depth 64, a text 64 deep passes alone but fails with one level open outside it, while
  // a text 63 deep passes with that level. max_depth 0 lifts the limit, so 1000 levels pass even
  // with 1000 outside. A scalar passes however many levels are open, as null does with 2 open
  // against a limit of 1.
  const std::vector<Case> cases = {
      {1, 1, "1", true},         {1, 1, "{}", false},           {1, 1, "[]", false},
      {1, 2, "null", true},      {1, 2, "[]", false},           {2, 1, "[]", true},
      {2, 1, "[[]]", false},     {64, 1, nested(63), true},     {64, 1, nested(64), false},
      {64, 0, nested(64), true}, {0, 1000, nested(1000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_depth << " " << c.outer_depth << " " << c.text);
    std::string out;
    auto st = json::Rewrite(c.text, out, {.max_depth = c.max_depth, .outer_depth = c.outer_depth});
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      // Every refusal here is for depth, not syntax.
      EXPECT_EQ(st.error().Text(), "json: invalid JSON: too deep");
    }
  }
}

// A database's JSON value, written again as the same value: at any depth,
// with an escaped UTF-16 half kept as that escape, keys given twice kept in
// their order, every number exact; a number beyond a double's range or a
// text that is not one JSON value is refused, never passed on as a string.
TEST(JsonRewrite, WritesTheSameValueOrRefusesIt) {
  const json::ReadOptions any_depth{.max_depth = 0, .lone_surrogates = true};
  // 200000 nested arrays and 50000 nested objects must each be written back exactly as given.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += R"({"k":)";
    s += "null";
    s += std::string(50000, '}');
    return s;
  }();
  struct Case {
    std::string text;
    // want is the text appended after "kept", or nullopt when the rewrite must fail.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {deep, deep},
      {deep_objects, deep_objects},
      {R"("\ud800")", R"("\ud800")"},
      {R"(["\udfff\ud800x", "\uDBFF\uDFFF", "\ud800\u0041"])",
       "[\"\\udfff\\ud800x\",\"\xF4\x8F\xBF\xBF\",\"\\ud800A\"]"},
      {R"({"\udc00": 1})", R"({"\udc00":1})"},
      {R"({"a": 1, "b": {"c": [true, false, null, "<&>"]}, "a": 2})",
       R"({"a":1,"b":{"c":[true,false,null,"\u003c\u0026\u003e"]},"a":2})"},
      {"[0e2147483648, 1e-99999999999999999999, -0, -0.0, 885747339590000050176]",
       "[0,0,-0,-0,885747339590000000000]"},
      {"[-9223372036854775809, 18446744073709551615, 18446744073709551616]",
       "[-9223372036854776000,18446744073709551615,18446744073709552000]"},
      {"[9223372036854775807, 9223372036854775808, -9223372036854775808, 99999999999999999999]",
       "[9223372036854775807,9223372036854775808,-9223372036854775808,100000000000000000000]"},
      {"[1e2147483648]", std::nullopt},
      {"[1] x", std::nullopt},
      {"{bad", std::nullopt},
      {"\"\xff\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    // out starts as "kept" to show that Rewrite appends, and that a refused text appends nothing.
    std::string out = "kept";
    auto st = json::Rewrite(c.text, out, any_depth);
    ASSERT_EQ(st.has_value(), c.want.has_value()) << (st ? "" : st.error().Text());
    EXPECT_EQ(out, "kept" + c.want.value_or(""));
  }
  std::string out;
  // An out-of-range number deep inside a value is reported with its own text, sign included.
  auto big = json::Rewrite(R"({"a":[1,-1e400]})", out, any_depth);
  ASSERT_FALSE(big);
  ASSERT_NE(big.error().As<json::NumberOutOfRange>(), nullptr);
  EXPECT_EQ(big.error().As<json::NumberOutOfRange>()->text, "-1e400");
  // The strict reading keeps its bounds.
  EXPECT_FALSE(json::Rewrite(deep, out));
  EXPECT_FALSE(json::Rewrite(R"("\ud800")", out));
}

// ---- binding straight from text --------------------------------------------

struct Leaf {
  std::string Name;
  // Multi is optional so that an absent or null value stays apart from an empty list; unset, it
  // writes as null.
  std::optional<std::vector<std::string>> Multi;
  bool Flag = false;
  double D = 0;
  std::int8_t Small = 0;
  std::uint32_t U = 0;
  std::int64_t I = 0;
  std::uint64_t Big = 0;
  // Raw holds any JSON value; as the binding test shows with "k", a key repeated inside it keeps
  // the later member, and 1e2 inside it writes back as 100.
  json::Any Raw;
};
// JsonFields, found for Leaf through its type_identity tag, pairs each JSON key with a member;
// members are written in tuple order, and keys also match with their case folded, as "MULTI_VALUE"
// does.
inline auto JsonFields(std::type_identity<Leaf>) {
  return std::tuple{json::Field("name", &Leaf::Name),   json::Field("multi_value", &Leaf::Multi),
                    json::Field("flag", &Leaf::Flag),   json::Field("d", &Leaf::D),
                    json::Field("small", &Leaf::Small), json::Field("u", &Leaf::U),
                    json::Field("i", &Leaf::I),         json::Field("big", &Leaf::Big),
                    json::Field("raw", &Leaf::Raw)};
}

// A type that reads itself.
struct Custom {
  std::string Seen;
  // Gets the Reader at its value and the path for errors; only an array is accepted, and it is
  // stored rewritten as canonical text.
  Status DecodeJson(json::Reader& r, const json::Where& path) {
    const auto kind = r.Next();
    // Any other kind fails with the same cannot-unmarshal message as the built-in types, naming
    // "custom" as the type.
    if (kind != json::detail::Kind::kArray) return Fail(json::KindError(kind, path, "custom"));
    // Rewrite appends, so Seen is cleared first; otherwise a key given twice would join both
    // arrays.
    Seen.clear();
    // r.Raw() is the text of the value Next just read, so the whole array, nested members
    // included, is rewritten; {"three":3.0} comes out as {"three":3}.
    return json::Rewrite(r.Raw(), Seen);
  }
  // Seen is written as a JSON string, so the array comes back quoted rather than as an array; the
  // comma operator makes the function return true.
  bool EncodeJson(json::Writer& w) const { return w.String(Seen), true; }
};

struct Tree {
  std::vector<Leaf> Leaves;
  std::optional<Leaf> One;
  std::map<std::string, std::int64_t> Counts;
  std::map<std::string, std::vector<Leaf>> Groups;
  Custom Own;
  std::optional<std::int64_t> Maybe;
  // Name and name are distinct keys that differ only in case: an exact key binds its own member,
  // and a folded key such as "NAME" or "nAmE" binds Name.
  std::string Name;
  std::string name;
};
inline auto JsonFields(std::type_identity<Tree>) {
  return std::tuple{json::Field("leaves", &Tree::Leaves), json::Field("one", &Tree::One),
                    json::Field("counts", &Tree::Counts), json::Field("groups", &Tree::Groups),
                    json::Field("own", &Tree::Own),       json::Field("maybe", &Tree::Maybe),
                    json::Field("Name", &Tree::Name),     json::Field("name", &Tree::name)};
}

// Binding follows one set of rules, member for member: what each body binds
// to (the record written back), or the error it fails with.
TEST(JsonBinding, BindsEachBodyByOneSetOfRules) {
  // Numbers bind only when their text fits the member's type. 1e0 is refused for int8 though it
  // equals 1; 128 overflows int8, and -1 overflows uint32. -0 binds as 0 both to uint32 and to the
  // optional int64. Error paths quote keys with control bytes escaped and cut at 64 bytes on a
  // sequence boundary. 63 k's plus a two-byte é would make 65 bytes, so the cut falls before é and
  // "..." follows. 62 g's plus é make exactly 64, so the cut falls after é.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})",
       "{\"leaves\":[],\"one\":null,\"counts\":{},\"groups\":{},\"own\":\"\",\"maybe\":null,"
       "\"Name\":\"\",\"name\":\"\"}"},
      {R"(null)",
       "{\"leaves\":[],\"one\":null,\"counts\":{},\"groups\":{},\"own\":\"\",\"maybe\":null,"
       "\"Name\":\"\",\"name\":\"\"}"},
      {R"( { "LEAVES" : [ {"Name":"a","MULTI_VALUE":["x","y"],"flag":true,"d":14871.466378840501,)"
       R"("small":-128,"u":4294967295,"i":-9223372036854775808,"big":18446744073709551615,)"
       R"("raw":{"k":[1,2.50,-0,{"z":null}],"k":"again","e":1e2}} , {"name":null,"d":-0,"i":null}] } )",
       "{\"leaves\":[{\"name\":\"a\",\"multi_value\":[\"x\",\"y\"],\"flag\":true,\"d\":14871."
       "466378840501,\"small\":-128,\"u\":4294967295,\"i\":-9223372036854775808,\"big\":"
       "18446744073709551615,\"raw\":{\"k\":\"again\",\"e\":100}},{\"name\":\"\",\"multi_value\":"
       "null,\"flag\":false,\"d\":-0,\"small\":0,\"u\":0,\"i\":0,\"big\":0,\"raw\":null}],\"one\":"
       "null,\"counts\":{},\"groups\":{},\"own\":\"\",\"maybe\":null,\"Name\":\"\",\"name\":\"\"}"},
      {R"({"one":{"name":"first"},"maybe":7,"maybe":null,"name":"a","name":"b"})",
       "{\"leaves\":[],\"one\":{\"name\":\"first\",\"multi_value\":null,\"flag\":false,\"d\":0,"
       "\"small\":0,\"u\":0,\"i\":0,\"big\":0,\"raw\":null},\"counts\":{},\"groups\":{},\"own\":"
       "\"\",\"maybe\":null,\"Name\":\"\",\"name\":\"b\"}"},
      {R"({"counts":{"a":1,"A":2,"":-3},"groups":{"g":[{"name":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t"}]}})",
       "{\"leaves\":[],\"one\":null,\"counts\":{\"\":-3,\"A\":2,\"a\":1},\"groups\":{\"g\":[{"
       "\"name\":\"\xC3\xA9\xF0\x9F\x98\x80\\\"\\\\/"
       "\\b\\f\\n\\r\\t\",\"multi_value\":null,\"flag\":false,\"d\":0,\"small\":0,\"u\":0,\"i\":0,"
       "\"big\":0,\"raw\":null}]},\"own\":\"\",\"maybe\":null,\"Name\":\"\",\"name\":\"\"}"},
      {R"({"unknown":{"deep":[1,{"x":"}]\"{["}],"s":"]"},"Name":"exact","NAME":"folded","name":"low"})",
       "{\"leaves\":[],\"one\":null,\"counts\":{},\"groups\":{},\"own\":\"\",\"maybe\":null,"
       "\"Name\":\"folded\",\"name\":\"low\"}"},
      {R"({"nAmE":"only folded"})",
       "{\"leaves\":[],\"one\":null,\"counts\":{},\"groups\":{},\"own\":\"\",\"maybe\":null,"
       "\"Name\":\"only folded\",\"name\":\"\"}"},
      {R"({"own":[1,"two",{"three":3.0}],"maybe":-0})",
       "{\"leaves\":[],\"one\":null,\"counts\":{},\"groups\":{},\"own\":\"[1,\\\"two\\\",{"
       "\\\"three\\\":3}]\",\"maybe\":0,\"Name\":\"\",\"name\":\"\"}"},
      {R"({"leaves":[{"small":1e0}]})",
       "error: json: cannot unmarshal number into field Tree.leaves[0].small of type int8"},
      {R"({"leaves":[{},{"small":128}]})",
       "error: json: cannot unmarshal number into field Tree.leaves[1].small of type int8"},
      {R"({"leaves":[{"u":-1}]})",
       "error: json: cannot unmarshal number into field Tree.leaves[0].u of type uint32"},
      {R"({"leaves":[{"u":-0}]})",
       "{\"leaves\":[{\"name\":\"\",\"multi_value\":null,\"flag\":false,\"d\":0,\"small\":0,\"u\":"
       "0,\"i\":0,\"big\":0,\"raw\":null}],\"one\":null,\"counts\":{},\"groups\":{},\"own\":\"\","
       "\"maybe\":null,\"Name\":\"\",\"name\":\"\"}"},
      {R"({"leaves":[{"i":9223372036854775808}]})",
       "error: json: cannot unmarshal number into field Tree.leaves[0].i of type int64"},
      {R"({"leaves":[{"big":18446744073709551616}]})",
       "error: json: cannot unmarshal number into field Tree.leaves[0].big of type uint64"},
      {R"({"leaves":[{"d":"1"}]})",
       "error: json: cannot unmarshal string into field Tree.leaves[0].d of type float64"},
      {R"({"leaves":[{"d":100000000000000000000000}]})",
       "{\"leaves\":[{\"name\":\"\",\"multi_value\":null,\"flag\":false,\"d\":1e+23,\"small\":0,"
       "\"u\":0,\"i\":0,\"big\":0,\"raw\":null}],\"one\":null,\"counts\":{},\"groups\":{},\"own\":"
       "\"\",\"maybe\":null,\"Name\":\"\",\"name\":\"\"}"},
      {R"({"leaves":[{"name":1}]})",
       "error: json: cannot unmarshal number into field Tree.leaves[0].name of type string"},
      {R"({"leaves":[{"flag":"true"}]})",
       "error: json: cannot unmarshal string into field Tree.leaves[0].flag of type bool"},
      {R"({"leaves":[{"multi_value":[1]}]})",
       "error: json: cannot unmarshal number into field Tree.leaves[0].multi_value[0] of type "
       "string"},
      {R"({"leaves":{}})",
       "error: json: cannot unmarshal object into field Tree.leaves of type array"},
      {R"({"counts":{"x":true}})",
       "error: json: cannot unmarshal bool into field Tree.counts.x of type int64"},
      // A key is quoted as any outside text in an error: control bytes
      // escaped, at most 64 bytes, never inside a UTF-8 sequence.
      {R"({"counts":{"a\nb\r\t\u0000\u001b\u007f\"\\":true}})",
       "error: json: cannot unmarshal bool into field "
       "Tree.counts.a\\nb\\r\\t\\u0000\\u001b\\u007f\"\\ "
       "of type int64"},
      {R"({"counts":{")" + std::string(64, 'k') + R"(":true}})",
       "error: json: cannot unmarshal bool into field Tree.counts." + std::string(64, 'k') +
           " of type int64"},
      {R"({"counts":{")" + std::string(63, 'k') + "\xc3\xa9" + std::string(1000, 'x') +
           R"(":true}})",
       "error: json: cannot unmarshal bool into field Tree.counts." + std::string(63, 'k') +
           "... of type int64"},
      {R"({"groups":{")" + std::string(62, 'g') + "\xc3\xa9\\n" + R"(":[{"i":[]}]}})",
       "error: json: cannot unmarshal array into field Tree.groups." + std::string(62, 'g') +
           "\xc3\xa9...[0].i of type int64"},
      {R"({"groups":{"g":[{"i":[]}]}})",
       "error: json: cannot unmarshal array into field Tree.groups.g[0].i of type int64"},
      {R"({"own":{}})", "error: json: cannot unmarshal object into field Tree.own of type custom"},
      {R"({"one":[]})", "error: json: cannot unmarshal array into field Tree.one of type object"},
      {R"([])", "error: json: cannot unmarshal array into field Tree of type object"},
      {R"("text")", "error: json: cannot unmarshal string into field Tree of type object"},
      {R"({"leaves":[1,)", "error: json: invalid JSON: incomplete JSON"},
      {R"({"a":1}x)", "error: json: invalid JSON: extra data"},
      {R"({"d":1e400})", "error: json: invalid JSON: number out of range"},
      {"{\"name\":\"\xff\"}", "error: json: invalid JSON: invalid UTF-8"},
      {R"({"name":"\ud800"})", "error: json: invalid JSON: illegal leading surrogate"},
      // A key given twice binds twice: a record or a map gathers both, a
      // later list or scalar replaces the earlier one.
      {R"({"one":{"name":"x"},"one":{"flag":true},"counts":{"a":1},"counts":{"b":2,"a":3},)"
       R"("leaves":[{"name":"a"}],"leaves":[{"name":"b"}],"name":"c","name":"d"})",
       "{\"leaves\":[{\"name\":\"b\",\"multi_value\":null,\"flag\":false,\"d\":0,\"small\":0,\"u\":"
       "0,\"i\":0,\"big\":0,\"raw\":null}],\"one\":{\"name\":\"x\",\"multi_value\":null,\"flag\":"
       "true,"
       "\"d\":0,\"small\":0,\"u\":0,\"i\":0,\"big\":0,\"raw\":null},\"counts\":{\"a\":3,\"b\":2},"
       "\"groups\":{},\"own\":\"\",\"maybe\":null,\"Name\":\"\",\"name\":\"d\"}"},
  };
  // std::map members write in key order, so counts come out as "", "A", "a" whatever the body's
  // order; a body of null or {} leaves every member at its default.
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    // A fresh Tree is used for each case, because a repeated key merges into what a member already
    // holds.
    Tree got;
    // The third argument is the root's name in error paths, which gives the "Tree" prefix.
    Status bound = json::Unmarshal(body, got, "Tree");
    // The bound record is compared as written text, so member order and number formatting are
    // checked along with the values.
    EXPECT_EQ(bound ? json::Marshal(got).value() : "error: " + bound.error().Text(), want);
  }
}

// A key given twice binds twice, in order: a record member gathers both.
TEST(JsonBinding, AKeyGivenTwiceBindsInOrder) {
  Tree t;
  // Both objects under "one" land in one Leaf: the second sets Flag without clearing Name.
  ASSERT_TRUE(json::Unmarshal(R"({"one":{"name":"first"},"one":{"flag":true}})", t));
  ASSERT_TRUE(t.One);
  EXPECT_EQ(t.One->Name, "first");
  EXPECT_TRUE(t.One->Flag);
}

TEST(JsonBinding, ABodyThatIsNotValidJsonSetsNoMember) {
  Tree t;
  // The body is valid up to the last member and then breaks; binding must fail with a syntax
  // error, and members given before the break stay unset.
  auto st = json::Unmarshal(R"({"name":"set?","leaves":[{"name":"x"}],"broken":[})", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: invalid JSON: syntax error");
  EXPECT_EQ(t.name, "");
  EXPECT_TRUE(t.Leaves.empty());
}

}  // namespace
}  // namespace tools
