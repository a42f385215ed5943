// The settings file's JSON reader and writer: what is accepted and rejected, number kinds,
// string escapes and the exact text layout.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/config/json.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace korvane::json {
namespace {

// The marker cannot be mistaken for real output, since no JSON text starts with "<".
std::string reparse_and_write(std::string_view text) {
  std::optional<Value> v = parse(text);
  if (!v) return "<rejected>";
  return write(*v);
}

TEST(JsonRead, AcceptsStrictJsonAndTheThreeNonFiniteWords) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The output shows which kind of number was read: a fraction or an exponent makes a float, so
  // 6e1 comes back as 60.0 while 60 stays 60. A whole number has no negative zero, and one beyond
  // 64 bits keeps its digits. Floats out of range become Infinity or zero with their sign. A
  // repeated key keeps its first place and takes its last value.
  const Case cases[] = {
      {"60", "60"},
      {"60.0", "60.0"},
      {"6e1", "60.0"},
      {"6E+1", "60.0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"0.5e-3", "0.0005"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e99999999999999999999", "Infinity"},
      {"1e-400", "0.0"},
      {"-0.000e-99999", "-0.0"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"-Infinity", "-Infinity"},
      {" \t\r\n true \n", "true"},
      {"null", "null"},
      {"\"\\/\\\"\\\\\"", R"("/\"\\")"},
      {"{\"a\": 1, \"b\": 2, \"a\": 3}", "{\n  \"a\": 3,\n  \"b\": 2\n}"},
      {"[[], {}, [[1]]]", "[\n  [],\n  {},\n  [\n    [\n      1\n    ]\n  ]\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(reparse_and_write(c.in), c.out) << c.in;
}

TEST(JsonRead, RejectsEverythingElse) {
  // Near misses of the grammar, then bad bytes. The no-break space case is two literals because a
  // hex escape takes in as many hex digits as follow, so "\xA01" would be a single escape. Words
  // are case-sensitive: "nan" fails although "NaN" is read.
  const std::string cases[] = {
      "",
      "   ",
      "[1,]",
      "{\"a\": 1,}",
      "[1 2]",
      "{\"a\" 1}",
      "{1: 2}",
      "{'a': 1}",
      "01",
      "-01",
      "+1",
      "1.",
      ".5",
      "1e",
      "1e+",
      "- 1",
      "0x10",
      "nan",
      "-NaN",
      "infinity",
      "tru",
      "nul",
      "[1] x",
      "{} {}",
      "// c\n{}",
      "/* c */ {}",
      "\v1",
      "\f1",
      "\xC2\xA0"
      "1",                     // no-break space is no JSON white space
      "\xEF\xBB\xBF{}",        // byte-order mark
      "\"a\x01\"",             // raw control character
      "\"a\tb\"",              // raw tab inside a string
      "\"\\x41\"",             // unknown escape
      "\"\\u12\"",             // short \u escape
      "\"\\u12G4\"",           // not hex
      "\"abc",                 // unterminated
      "\"\xC3\"",              // truncated sequence
      "\"\xC0\xAF\"",          // overlong
      "\"\xE0\x80\xAF\"",      // overlong
      "\"\xED\xA0\x80\"",      // raw surrogate
      "\"\xF4\x90\x80\x80\"",  // beyond U+10FFFF
      "\"\xFF\"",
      "\"\x80\"",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c).has_value()) << c;
}

TEST(JsonRead, NestingIsBoundedWithoutExhaustingTheStack) {
  const auto nested = [](int depth, char open, char close, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), open) + inner +
           std::string(static_cast<std::size_t>(depth), close);
  };
  // The bound is inclusive: exactly MAX_DEPTH levels pass and one more fails.
  EXPECT_TRUE(parse(nested(MAX_DEPTH, '[', ']', "")).has_value());
  EXPECT_FALSE(parse(nested(MAX_DEPTH + 1, '[', ']', "")).has_value());

  // Objects use up the same bound as arrays. MAX_DEPTH objects around a number pass, and a single
  // array around them makes one level too many.
  std::string objects;
  for (int i = 0; i < MAX_DEPTH; ++i) objects += "{\"k\":";
  objects += "1" + std::string(MAX_DEPTH, '}');
  EXPECT_TRUE(parse(objects).has_value());
  EXPECT_FALSE(parse("[" + objects + "]").has_value());

  // Hostile input far beyond the bound, closed and unclosed.
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
  // This text is well formed, so its depth is the sole ground for rejecting it.
  EXPECT_FALSE(parse(nested(100000, '[', ']', "")).has_value());
  std::string hostile;
  for (int i = 0; i < 100000; ++i) hostile += "{\"a\":[";
  EXPECT_FALSE(parse(hostile).has_value());
}

// Nesting that a person or another JSON reader produces loads; it is bounded by MAX_DEPTH.
TEST(JsonRead, NestingWellBeyondHandWrittenFilesIsRead) {
  // The 256 arrays sit inside an object, an array and another object, which makes 259 levels in
  // total; MAX_DEPTH must not drop below that.
  const std::string deep = std::string(256, '[') + "1" + std::string(256, ']');
  const std::optional<Value> v = parse("{\"targets\": [{\"deep\": " + deep + "}]}");
  ASSERT_TRUE(v.has_value());
  const Value* inner = v->as_object().find("targets");
  ASSERT_TRUE(inner);
  inner = inner->as_array()[0].as_object().find("deep");
  // Unwraps one array per round, so after 256 rounds `inner` points at the number in the middle.
  // The shape is asserted before indexing, so a wrong tree stops the test instead of being read
  // out of bounds.
  for (int level = 0; level < 256; ++level) {
    ASSERT_TRUE(inner && inner->is_array() && inner->as_array().size() == 1) << level;
    inner = &inner->as_array()[0];
  }
  EXPECT_EQ(*inner, Value(Number::whole(1)));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, Clang through __has_feature. That test stands in
// a nested #if because a compiler without __has_feature could not parse the call, even behind a
// defined() check on the same line.
#define KORVANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_TEST_SANITIZED 1
#endif
#endif

#if defined(NDEBUG) && !defined(KORVANE_TEST_SANITIZED)
// NDEBUG is taken as the sign of an optimised build. The flag picks the stack size and the time
// limit used further down, as slow or sanitised builds need more of both.
constexpr bool OPTIMISED_BUILD = true;
#else
constexpr bool OPTIMISED_BUILD = false;
#endif

#ifndef _WIN32
// Runs `fn` on a thread with a stack of `bytes`, as a secondary thread of a desktop system
// would have; overflowing it crashes the test.
void run_on_small_stack(std::size_t bytes, const std::function<void()>& fn) {
  // The pthread calls are used directly because std::thread offers no way to set a stack size. The
  // function returns void, which the ASSERT macros need in order to leave it early.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the callable itself travels through the void pointer argument.
  auto call = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  // The thread receives just the address of `fn`; the join below keeps the caller's object alive
  // until the thread is done. The const removed here for the void pointer is put back by the cast
  // inside `call`.
  ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// An optimised build gets 160 KB, well below the 512 KB of the smallest common thread stack;
// unoptimised and sanitised frames are an order of magnitude larger.
constexpr std::size_t SMALL_STACK_BYTES = OPTIMISED_BUILD ? 160 * 1024 : 4 * 1024 * 1024;

TEST(JsonRead, DeepAndHostileNestingFitsASecondaryThreadStack) {
  run_on_small_stack(SMALL_STACK_BYTES, [] {
    // Far beyond the bound: rejected without using stack per level.
    EXPECT_FALSE(parse(std::string(1000000, '[')).has_value());
    std::string hostile;
    for (int i = 0; i < 100000; ++i) hostile += "{\"a\":[";
    EXPECT_FALSE(parse(hostile).has_value());

    // At the bound: read, copied, compared, written and destroyed.
    std::string objects;
    // MAX_DEPTH - 1 objects and the innermost empty array together reach the bound exactly.
    for (int i = 0; i < MAX_DEPTH - 1; ++i) objects += "{\"k\":";
    objects += "[]" + std::string(MAX_DEPTH - 1, '}');
    // The value and its copy are locals of this lambda, so their destructors also run on the small
    // stack; a destructor that used too much stack per level would crash here.
    std::optional<Value> v = parse(objects);
    ASSERT_TRUE(v.has_value());
    const Value copy = *v;
    EXPECT_TRUE(copy == *v);
    // Writing and reading again must neither lose a level nor add one, which at the bound would
    // turn into a rejection.
    EXPECT_EQ(parse(write(copy)), v);
  });
}
#endif

// Many keys read in linear time, with a repeated key resolved as set() would: first position,
// last value.
TEST(JsonRead, ManyKeysAndRepeatedKeys) {
  // Above and below the size where the reader indexes the keys.
  for (const int n : {5, 3000}) {
    SCOPED_TRACE(n);
    std::string text = "{";
    std::vector<Object::Member> members;
    Object expected;
    // Feeds the same pair to three places: the JSON text, a raw member list that keeps repeats,
    // and an Object where set() resolves them. The comma depends on `members` still being empty,
    // so the text is extended before the member is added.
    const auto add = [&](const std::string& key, const Value& value, const std::string& json) {
      text += (members.empty() ? "\"" : ", \"") + key + "\": " + json;
      members.emplace_back(key, value);
      expected.set(key, value);
    };
    // For n = 5 the keys are k0, k1, k0, k3, k4 with values 0 to 4. Once k0 is set again after the
    // loop, the result is k0 "last", k1 1, k3 3, k4 4.
    for (int i = 0; i < n; ++i) {
      // Every third member repeats the key of the member two places back.
      add("k" + std::to_string(i % 3 == 2 ? i - 2 : i), Number::whole(i), std::to_string(i));
    }
    // Repeats the very first key at the very end, the widest gap between a key's place and its
    // final value.
    add("k0", "last", "\"last\"");
    text += "}";
    const std::optional<Value> v = parse(text);
    ASSERT_TRUE(v && v->is_object());
    EXPECT_TRUE(v->as_object() == expected);
    EXPECT_TRUE(Object::from_members(members) == expected);
    // Checks the reference object itself, since the comparisons above would also pass if set() and
    // the reader were wrong in the same way.
    EXPECT_EQ(expected.members().front(), Object::Member("k0", "last"));
  }

  // 100 000 keys (1.8 MB) took 16 s when each key was searched for (0.07 s now, 0.8 s with the
  // sanitizers); Python reads it in 0.05 s.
  std::string big = "{";
  for (int i = 0; i < 100000; ++i) {
    // The added 1000000 gives the keys one length and no repeats, from k1000000 to k1099999.
    big += (i ? ", \"k" : "\"k") + std::to_string(1000000 + i) + "\": " + std::to_string(i);
  }
  big += "}";
  // The clock starts after the text is built, so the parse alone is timed.
  const auto start = std::chrono::steady_clock::now();
  const std::optional<Value> v = parse(big);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(v && v->is_object());
  ASSERT_EQ(v->as_object().size(), 100000u);
  EXPECT_EQ(v->as_object().members().back().first, "k1099999");
  // The limits sit far above the linear times, so a slow machine still passes, yet the 16 s of a
  // search per key would exceed both.
  EXPECT_LT(secs, OPTIMISED_BUILD ? 3.0 : 15.0);
}

TEST(JsonNumber, KindAndAccessors) {
  const Value whole = *parse("60");
  ASSERT_TRUE(whole.is_number());
  EXPECT_TRUE(whole.as_number().is_whole());
  EXPECT_EQ(whole.as_number().exact_int(), 60);

  // Held by value, because the parsed Value is a temporary that is gone after this statement.
  const Number real = parse("60.0")->as_number();
  EXPECT_TRUE(real.is_float());
  EXPECT_EQ(real.exact_int(), std::nullopt);
  EXPECT_NE(real, Number::whole(60));  // kinds differ even when the values agree

  // Thirty digits do not fit 64 bits. The number still counts as whole, but exact_int() gives
  // nothing, as_double() rounds, and as_int() stops at the limit on the side of its sign.
  const Number big = parse("123456789012345678901234567890")->as_number();
  EXPECT_TRUE(big.is_whole());
  EXPECT_EQ(big.exact_int(), std::nullopt);
  EXPECT_DOUBLE_EQ(big.as_double(), 1.2345678901234568e29);
  EXPECT_EQ(big.as_int(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse("-123456789012345678901234567890")->as_number().as_int(),
            std::numeric_limits<std::int64_t>::min());
  // 400 nines lie beyond the largest double, about 1.8e308, so the conversion gives infinity.
  EXPECT_EQ(Number::whole_digits(std::string(400, '9')).as_double(),
            std::numeric_limits<double>::infinity());

  // Digits that fit are an ordinary whole number; one spelling per value.
  EXPECT_EQ(Number::whole_digits("-0042"), Number::whole(-42));
  EXPECT_EQ(Number::whole_digits("-0"), Number::whole(0));
  EXPECT_EQ(write_number(Number::whole_digits("000123456789012345678901234567890")),
            "123456789012345678901234567890");
  // Bad digits throw here, whereas parse() reports bad text with an empty optional.
  EXPECT_THROW(Number::whole_digits("12a"), std::invalid_argument);

  struct IntCase {
    double in;
    std::int64_t out;
  };
  // as_int() drops the fraction towards zero, turns NaN into 0 and clamps what is out of range; a
  // plain cast would be undefined for the last two. 9223372036854775808.0 is 2^63, one above the
  // largest 64-bit integer, while its negative is exactly the smallest.
  const IntCase ints[] = {
      {2.9, 2},
      {-2.9, -2},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {9223372036854775808.0, std::numeric_limits<std::int64_t>::max()},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : ints) EXPECT_EQ(Number::real(c.in).as_int(), c.out) << c.in;

  // Equality means "written the same".
  EXPECT_EQ(Number::real(std::nan("")), Number::real(std::nan("")));
  // Both checks are the reverse of what == on doubles gives, where NaN differs from itself and the
  // two zeros are equal.
  EXPECT_NE(Number::real(0.0), Number::real(-0.0));
}

TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  struct Case {
    double in;
    const char* out;
  };
  // Plain notation runs from 0.0001 up to just below 1e16, with ".0" added to whole values so that
  // they read back as floats; outside it an exponent of at least two digits is used.
  // 9999999999999998.0 is the last double before the switch. 12345678901234567.0 has no exact
  // double, so its neighbour ending in 8 is what gets written.
  const Case cases[] = {
      {60.0, "60.0"},
      {500.0, "500.0"},
      {0.53, "0.53"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.2345e-05, "1.2345e-05"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {1.5e20, "1.5e+20"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_number(Number::real(c.in)), c.out) << c.out;
  EXPECT_EQ(write_number(Number::whole(-42)), "-42");
  // The smallest 64-bit integer has no positive counterpart, so a writer that negated it first
  // would overflow.
  EXPECT_EQ(write_number(Number::whole(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
}

TEST(JsonWrite, EveryFiniteDoubleReadsBackBitForBit) {
  // A fixed seed repeats the same numbers in each run, so a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns spread over the whole range of exponents, including tiny and huge values
    // that a uniform range would hardly reach. About one in 2048 is NaN or infinite and is
    // skipped.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = write_number(Number::real(d));
    const std::optional<Value> back = parse(text);
    ASSERT_TRUE(back && back->is_number()) << text;
    // A float written without ".0" or an exponent would come back as a whole number, with the same
    // value but the wrong kind.
    ASSERT_TRUE(back->as_number().is_float()) << text;
    // Comparing bits also tells 0.0 from -0.0, which == would not.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->as_number().as_double()),
              std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

TEST(JsonWrite, StringsArePureAsciiWithLowerCaseEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The string of control characters carries its length, as construction from a plain literal
  // would stop at the zero byte. Code points above U+FFFF become two escapes: for U+1F600, 0x1F600
  // - 0x10000 is 0xF600, whose upper bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
  const Case cases[] = {
      {"plain / text ~", R"("plain / text ~")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"Caf\xC3\xA9", R"("Caf\u00e9")"},
      {"\xE2\x82\xAC", R"("\u20ac")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
      // Lone surrogates, kept in their three-byte form.
      {"\xED\xA0\x80", R"("\ud800")"},
      {"\xED\xBF\xBF\xED\xA0\x80", R"("\udfff\ud800")"},
      // Bytes that are no UTF-8 at all still give a valid, ASCII file.
      {"a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(Value(c.in)), c.out) << c.out;
    // And the escapes read back to the same bytes (invalid input excepted).
    if (c.out.find("ufffd") == std::string::npos) {
      // Surrogate bytes make this more than a plain round trip: parse() rejects them raw inside a
      // string, but it accepts their escapes and gives the same bytes back. Where ufffd was
      // written the original bytes are lost, so those cases are left out.
      const std::optional<Value> back = parse(c.out);
      ASSERT_TRUE(back) << c.out;
      EXPECT_EQ(back->as_string(), c.in) << c.out;
    }
  }
}

TEST(JsonRead, EscapesDecodeToUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"("\u00E9\u00e9")", "\xC3\xA9\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD800\uDC00")", "\xF0\x90\x80\x80"},
      {R"("\ud800")", "\xED\xA0\x80"},
      {R"("\ud800x")", "\xED\xA0\x80x"},
      {R"("\ud800\u0041")",
       "\xED\xA0\x80"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xED\xA0\x80\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xED\xB0\x80\xED\xA0\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xF0\x9F\x98\x80 raw\"", "\xF0\x9F\x98\x80 raw"},
  };
  for (const auto& c : cases) {
    const std::optional<Value> v = parse(c.in);
    ASSERT_TRUE(v && v->is_string()) << c.in;
    EXPECT_EQ(v->as_string(), c.out) << c.in;
  }
}

TEST(JsonWrite, LayoutAndLineEnds) {
  Object inner;
  inner.set("d", nullptr);
  inner.set("e", Object{});
  Object top;
  top.set("a", Array{});
  // `inner` is moved from here and not used again.
  top.set("b", Array{Value(Number::whole(1)), Value(false), Value(std::move(inner))});
  top.set("c", "x");
  // Two spaces per level, empty containers closed on the same line, members in the order they were
  // set, and no newline after the last brace.
  const std::string expected =
      "{\n"
      "  \"a\": [],\n"
      "  \"b\": [\n"
      "    1,\n"
      "    false,\n"
      "    {\n"
      "      \"d\": null,\n"
      "      \"e\": {}\n"
      "    }\n"
      "  ],\n"
      "  \"c\": \"x\"\n"
      "}";
  EXPECT_EQ(write(Value(top)), expected);

  // Derived from the text above so that the line ends are the sole difference. Replacing each
  // newline is correct because a newline inside a string would appear as an escape.
  std::string crlf;
  for (char ch : expected) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(write(Value(top), "\r\n"), crlf);

  EXPECT_EQ(write(Value(Object{})), "{}");
  EXPECT_EQ(write(Value(Array{})), "[]");
  EXPECT_EQ(write(Value(Number::real(2.5))), "2.5");
}

TEST(JsonObject, OrderAndTypedReaders) {
  Object o;
  o.set("b", Number::whole(1));
  o.set("a", "text");
  o.set("b", Number::real(2.5));  // replaced in place
  o.set("c", true);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].first, "b");
  EXPECT_EQ(o.members()[1].first, "a");

  // A typed reader falls back to the default both for a missing key and for a value of another
  // type; the number under "b" is not converted to text.
  EXPECT_EQ(o.get_string("a", "def"), "text");
  EXPECT_EQ(o.get_string("b", "def"), "def");
  EXPECT_EQ(o.get_string("zz", "def"), "def");
  EXPECT_TRUE(o.get_bool("c", false));
  // Tried with both defaults, since a single one could not tell the default from a string
  // converted to a bool.
  EXPECT_TRUE(o.get_bool("a", true));
  EXPECT_FALSE(o.get_bool("a", false));
  EXPECT_DOUBLE_EQ(o.get_double("b", 0.0), 2.5);
  EXPECT_DOUBLE_EQ(o.get_double("a", 7.0), 7.0);
  EXPECT_EQ(o.get_number("b"), Number::real(2.5));
  // With no default to return, a value of the wrong type gives an empty optional.
  EXPECT_EQ(o.get_number("c"), std::nullopt);

  // The result says whether the key was there. The members behind it move up, so "a" becomes the
  // first.
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_FALSE(o.contains("b"));
  EXPECT_EQ(o.members()[0].first, "a");

  Object same;
  same.set("a", "text");
  same.set("c", true);
  EXPECT_EQ(o, same);
  // Equality includes the order of members, so the same pairs set the other way round are a
  // different object.
  Object reordered;
  reordered.set("c", true);
  reordered.set("a", "text");
  EXPECT_FALSE(o == reordered);
}

}  // namespace
}  // namespace korvane::json
