// Typed numbers and shown numbers: what counts as a number after the blanks around it are
// removed, and the texts stored values are shown with (which must read back as the same value).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/config/json.h"
#include "core/config/number_text.h"

namespace korvane::number_text {
namespace {

using json::Number;

// The smallest positive double, about 4.9e-324. DBL_MIN, also used below, is far larger: it is the
// smallest one with full precision.
constexpr double DENORM_MIN = std::numeric_limits<double>::denorm_min();

TEST(NumberText, StripRemovesAsciiAndUnicodeSpacesAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  // An octal escape ends after three digits, so "\0377" is a separator followed by the digit 7.
  // The per mille sign shares its first two UTF-8 bytes with the line separator, E2 80, so the
  // third byte has to decide. Cut-off sequences stay as they are, which also checks that looking
  // back from the end does not run past the start.
  const Case cases[] = {
      {" \t\n\v\f\r12\r\n", "12"},
      {"\034\035\036\0377\037", "7"},  // the information separators
      {"\u00a04\u0085", "4"},          // no-break space, next line
      {"\u3000Deck\u202f", "Deck"},    // ideographic, narrow no-break space
      {"\u1680\u2000\u200ax", "x"},    // ogham, en quad, hair space
      {"x\u2028\u2029\u205f", "x"},    // line and paragraph separators, math
      {" a \u00a0 b ", "a \u00a0 b"},  // inner spaces stay
      {"\u200b5", "\u200b5"},          // a zero-width space is no space
      {"5\u2030", "5\u2030"},          // per mille sign, same lead byte
      {"\u00e9 ", "\u00e9"},
      {"5\xe2\x80", "5\xe2\x80"},  // a sequence cut off at the end
      {"\xc2", "\xc2"},
      {" \u3000 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip(c.text), c.stripped) << c.text;
}

TEST(NumberText, ParseRealAcceptsDecimalNumbersOnly) {
  struct Case {
    const char* text;
    double value;
  };
  // More lenient than the JSON reader, which rejects "+1", "5.", ".5" and leading zeros. A value
  // too small for a double is accepted as zero, even with an exponent too long for an integer
  // type, and a zero mantissa stays zero however large its exponent.
  const Case accepted[] = {
      {"1", 1.0},
      {"+1", 1.0},
      {"-1.5", -1.5},
      {" 2.5\t", 2.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"-.5e+2", -50.0},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"007.50", 7.5},
      {"\u00a04\u3000", 4.0},
      {"0.1", 0.1},
      {"1.7976931348623157e308", DBL_MAX},
      {"4.9e-324", DENORM_MIN},
      {"1e-400", 0.0},  // too small to be told from zero
      {"0.000001e-400", 0.0},
      {"1e-99999999999999999999999", 0.0},
      {"0e99999", 0.0},
  };
  for (const Case& c : accepted) {
    const std::optional<double> v = parse_real(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // The sign is tested separately because -0.0 == 0.0, so the comparison in the loop could not
  // show that it was lost.
  EXPECT_TRUE(std::signbit(*parse_real("-1e-400")));
  EXPECT_TRUE(std::signbit(*parse_real("-0")));

  // Includes forms that the C library's strtod would take in whole or in part, such as
  // hexadecimal, "inf", "nan" and "12a".
  const char* not_decimal[] = {"",      " ",    ".",   "e5",    "1e",       "1e+",  "1.2.3",
                               "12a",   "4s",   "1,5", "1 000", "1_000",    "0x10", "0x1p3",
                               "inf",   "-inf", "nan", "NaN",   "Infinity", "+-1",  "--1",
                               "1e5.0", "5 5",  "+",   "-"};
  // Too large is refused, unlike too small, so a typed number never turns into infinity. 1.8e308
  // lies just above DBL_MAX.
  const char* too_large[] = {"1e999", "-1e999", "1.8e308", "1e9999999999999999"};
  const char* not_ascii[] = {"\uff11", "1\u200b"};  // a fullwidth one; a zero-width space after
  for (const char* text : not_decimal) EXPECT_FALSE(parse_real(text).has_value()) << text;
  for (const char* text : too_large) EXPECT_FALSE(parse_real(text).has_value()) << text;
  for (const char* text : not_ascii) EXPECT_FALSE(parse_real(text).has_value()) << text;
}

TEST(NumberText, ParseWholeAcceptsSignAndDigitsKeepingHugeValuesExactly) {
  struct Case {
    const char* text;
    Number value;
  };
  // A plus sign and leading zeros are dropped before the size matters, so "007" equals 7. The
  // range is not symmetric: 9223372036854775808 needs the digit form while its negative still fits
  // 64 bits.
  const Case accepted[] = {
      {"42", Number::whole(42)},
      {"+7", Number::whole(7)},
      {"  -12 ", Number::whole(-12)},
      {"007", Number::whole(7)},
      {"-0", Number::whole(0)},
      {"-000", Number::whole(0)},
      {"9223372036854775807", Number::whole(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Number::whole(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Number::whole_digits("9223372036854775808")},
      {"+000123456789012345678901234567890",
       Number::whole_digits("123456789012345678901234567890")},
      {"-0099999999999999999999", Number::whole_digits("-99999999999999999999")},
  };
  for (const Case& c : accepted) {
    const std::optional<Number> n = parse_whole(c.text);
    ASSERT_TRUE(n.has_value()) << c.text;
    EXPECT_EQ(*n, c.value) << c.text;
    EXPECT_TRUE(n->is_whole()) << c.text;
  }
  // Written out to show that the stored digits themselves are trimmed and that the sign survives
  // the trimming.
  EXPECT_EQ(json::write_number(*parse_whole("-00099999999999999999999")), "-99999999999999999999");

  // "1.0" and "1e3" are whole in value but refused, as the spelling decides. The last entry is a
  // digit of another script.
  const char* refused[] = {"",    " ",   "+",   "-",   "1.0", "1.",
                           "1e3", "0x1", "12a", "1 2", "+-3", "\u0663"};
  for (const char* text : refused) EXPECT_FALSE(parse_whole(text).has_value()) << text;

  // parse_int() gives nothing for a number beyond 64 bits; it does not clamp as Number::as_int()
  // does.
  EXPECT_EQ(parse_int(" 65535 "), 65535);
  EXPECT_EQ(parse_int("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_int("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_int("80.0"), std::nullopt);
}

TEST(NumberText, RealTextIsTheFileWritersShortestFormAndReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  // 0.1 + 0.2 needs all 17 digits to be told from 0.3. The non-finite words are lower case here,
  // unlike the NaN and Infinity of the JSON writer, which is why the comparison with that writer
  // below uses finite values.
  const Case cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},    {4.0, "4.0"},
      {0.25, "0.25"},        {72.5, "72.5"},    {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"},       {1e-05, "1e-05"},  {123456789012345.0, "123456789012345.0"},
      {std::nan(""), "nan"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(real_text(c.value), c.text) << c.text;

  // Covers both zeros and the ends of the range: the largest double, the smallest normal one and
  // the smallest of all.
  const double finite[] = {0.0,   -0.0,  4.0,     0.1,     -2.5e-7,    1e16,
                           1e-05, 1e300, DBL_MAX, DBL_MIN, DENORM_MIN, 1.0 / 3.0};
  for (double v : finite) {
    const std::string text = real_text(v);
    EXPECT_EQ(text, json::write_number(Number::real(v)));
    const std::optional<double> back = parse_real(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, v) << text;
    // Needed beside the comparison above, which accepts a zero of either sign.
    EXPECT_EQ(std::signbit(*back), std::signbit(v)) << text;
  }
}

TEST(NumberText, ParamTextShowsWholeValuesInAllTheirDigits) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values lose the ".0" and are not put in exponent form, so 1e16 shows 17 digits where
  // real_text() gives "1e+16". Negative zero loses its sign. Values with a fraction look as they
  // do in real_text().
  const Case cases[] = {
      {60.0, "60"},        {-3.0, "-3"}, {-0.0, "0"},      {1e16, "10000000000000000"},
      {72.5, "72.5"},      {0.1, "0.1"}, {1e-05, "1e-05"}, {std::nan(""), "nan"},
      {-HUGE_VAL, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(param_text(c.value), c.text) << c.text;

  // The exact decimal value of the double, so the text reads back as the same value.
  const std::string big = param_text(1e300);
  // A value of 10 to the power 300 has 301 digits. The nearest double is not exactly that power,
  // so the digits are checked for being digits and for reading back, not for being zeros.
  EXPECT_EQ(big.size(), 301u);
  EXPECT_EQ(big.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(parse_real(big), 1e300);
  EXPECT_EQ(parse_real(param_text(-DBL_MAX)), -DBL_MAX);
}

TEST(NumberText, RoundedTextGoesToTheNearestWholeWithTiesToEven) {
  struct Case {
    double value;
    const char* text;
  };
  // A tie goes to the even neighbour: 12.5 gives 12 but 37.5 gives 38, where rounding halves up
  // would give 13 and 38. The products with 100 stand for fractions shown as percentages; 0.125 *
  // 100 is exactly 12.5 and so a true tie. Negative values that round to zero show no sign.
  const Case cases[] = {
      {12.5, "12"},       {37.5, "38"},          {2.5, "2"},
      {3.5, "4"},         {-1.5, "-2"},          {-0.5, "0"},
      {-0.4, "0"},        {0.125 * 100, "12"},   {0.375 * 100, "38"},
      {0.53 * 100, "53"}, {52.5000001, "53"},    {1e20, "100000000000000000000"},
      {0.0, "0"},         {std::nan(""), "nan"}, {HUGE_VAL, "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(rounded_text(c.value), c.text) << c.value;
}

TEST(NumberText, WholeTextShowsAStoredNumberForAWholeNumberEntry) {
  struct Case {
    Number value;
    const char* text;
  };
  // A float with a whole value is shown without ".0", while 72.5 keeps its fraction instead of
  // being rounded. Digits beyond 64 bits are shown unchanged. The non-finite words are spelled as
  // in the JSON file, not as param_text() spells them.
  const Case cases[] = {
      {Number::whole(512), "512"},
      {Number::whole(-1), "-1"},
      {Number::whole_digits("123456789012345678901234567890"), "123456789012345678901234567890"},
      {Number::real(8000.0), "8000"},
      {Number::real(-0.0), "0"},
      {Number::real(1e16), "10000000000000000"},
      {Number::real(72.5), "72.5"},
      {Number::real(std::nan("")), "NaN"},
      {Number::real(-HUGE_VAL), "-Infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(whole_text(c.value), c.text) << c.text;
  // What is shown for a whole number reads back as the same number.
  EXPECT_EQ(parse_whole(whole_text(Number::real(8000.0))), Number::whole(8000));
}

}  // namespace
}  // namespace korvane::number_text
