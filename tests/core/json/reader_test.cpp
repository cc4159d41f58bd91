/*
 * Runs JSON texts through parse() and compares the value, or the fault with its position, with
 * what a table expects. Tables of faults, normal forms, depths and duplicate keys go through one
 * helper, outcome(), which turns a result into a single comparable string and holds validate() to
 * the same verdict. Other tests write values and read them back, or set the reader against
 * nlohmann's parser on mutated texts. The last two cover strip_whitespace() and
 * top_level_member(), which work on the raw text and not on a parsed value. Random input comes
 * from fixed seeds, so a failing text comes up again on the next run.
 */
#include "core/json/reader.hpp"

#include "core/json/writer.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace qm::json {
namespace {

// "ok: <compact>" or the error text, so a failing case shows what happened.
// Every case of every table also checks that validate() gives parse()'s
// verdict and error, where it may (it never refuses repeated keys).
std::string outcome(std::string_view text, const ParseOptions& options = {}) {
  auto value = parse(text, options);
  if (options.reject_duplicates_depth == 0) {
    auto checked = validate(text, options);
    EXPECT_EQ(checked.has_value(), value.has_value()) << debug_quote(text);
    // The error texts can be compared only when both calls failed; a result that holds a value has
    // no error to read.
    if (!checked && !value) {
      EXPECT_EQ(checked.error().to_string(), value.error().to_string()) << debug_quote(text);
    }
  }
  if (!value) return value.error().to_string();
  // The value is written out again, so expected texts must be in the writer's form: no space, keys
  // sorted, doubles with a fraction or an exponent. The input "-0", for example, is expected as
  // "ok: -0.0".
  return "ok: " + to_compact(*value);
}

// Builds the expected text with ParseError's own to_string(), so a change to its wording would
// pass unnoticed through the tables that use this helper.
// ErrorTextWithoutPositionIsTheMessageAlone spells the wording out for that reason.
std::string error_at(std::string_view message, std::size_t line, std::size_t column) {
  return ParseError{std::string(message), line, column}.to_string();
}

TEST(Parse, FaultsNameTheKindLineAndColumn) {
  struct Case {
    std::string text;
    const char* message;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      // End of input: the column counts the bytes of the last line.
      {"", "EOF while parsing a value", 1, 0},
      {"\n", "EOF while parsing a value", 2, 0},
      {"\r\n", "EOF while parsing a value", 2, 0},
      {" \t ", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {R"({"a")", "EOF while parsing an object", 1, 4},
      {R"({"a":)", "EOF while parsing a value", 1, 5},
      {R"({"a":1)", "EOF while parsing an object", 1, 6},
      {R"({"a":1,)", "EOF while parsing a value", 1, 7},
      {R"("abc)", "EOF while parsing a string", 1, 4},
      {R"("\)", "EOF while parsing a string", 1, 2},
      {"tru", "EOF while parsing a value", 1, 3},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      // Everything else: the column of the byte at which the fault was found.
      {R"({"a":1} {"b":2})", "trailing characters", 1, 9},
      {"[1]x", "trailing characters", 1, 4},
      {"{}\n\n x", "trailing characters", 3, 2},
      {"1 2", "trailing characters", 1, 3},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"{\n  \"a\": 1,\n}", "trailing comma", 3, 1},
      {"hello", "expected value", 1, 1},
      {"\xef\xbb\xbf{}", "expected value", 1, 1},  // byte-order mark
      {"// note\n{}", "expected value", 1, 1},
      {"/* note */ {}", "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"[\f]", "expected value", 1, 2},  // form feed is not whitespace
      {"NaN", "expected value", 1, 1},
      {"Infinity", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"'a'", "expected value", 1, 1},
      {"trUe", "expected ident", 1, 3},
      {"nul1", "expected ident", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {R"({"a":1,2})", "key must be a string", 1, 8},
      {"-a", "invalid number", 1, 2},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {"1e+x", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"[-1e400]", "number out of range", 1, 7},
      {"1" + std::string(400, '0'), "number out of range", 1, 401},
      {"1" + std::string(400, '0') + "e-10", "number out of range", 1, 405},
      {R"("a\qb")", "invalid escape", 1, 4},
      {R"("\u12")", "invalid escape", 1, 6},
      {R"("\u12)", "EOF while parsing a string", 1, 5},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {std::string("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
      {R"("\udc00")", "lone leading surrogate in hex escape", 1, 7},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\ud800")", "unexpected end of hex escape", 1, 8},
      {R"("\ud800\n")", "unexpected end of hex escape", 1, 9},
      {R"("\ud800)", "EOF while parsing a string", 1, 7},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"ok\xc3\"", "invalid unicode code point", 1, 4},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},  // surrogate as UTF-8
      {"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},      // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text), error_at(c.message, c.line, c.column)) << debug_quote(c.text);
  }
}

TEST(Parse, ErrorTextWithoutPositionIsTheMessageAlone) {
  // The double parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ((ParseError{"expected value", 1, 1}.to_string()), "expected value at line 1 column 1");
  // Zeros for line and column stand for an unknown position, and the "at line" part is then left
  // out.
  EXPECT_EQ((ParseError{"recursion limit exceeded", 0, 0}.to_string()), "recursion limit exceeded");
}

TEST(Parse, NormalisesToCompactSortedText) {
  struct Case {
    std::string text;
    std::string compact;
  };
  const Case cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\r\n", R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})"},
      {R"({"params":{"b":1,"a":[true,null]},"id":"x"})", R"({"id":"x","params":{"a":[true,null],"b":1}})"},
      {R"({"id":1,"id":2})", R"({"id":2})"},
      {R"({"b":1,"a":2,"b":{"c":3}})", R"({"a":2,"b":{"c":3}})"},
      {R"({"a":1,"\u0061":2})", R"({"a":2})"},
      {R"("caf\u00e9 a\/b")", "\"caf\xc3\xa9 a/b\""},
      {R"("\u00E9\u001F\u0000")", std::string("\"\xc3\xa9\\u001f\\u0000\"")},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {"\"\xf0\x9f\x98\x80 \xe2\x82\xac \x7f\"", "\"\xf0\x9f\x98\x80 \xe2\x82\xac \x7f\""},
      {" \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \t\r\n", R"({"a":[1,{},[]]})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"\"\"", "\"\""},
      {"[[[]],{\"a\":[{}]}]", "[[[]],{\"a\":[{}]}]"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"[1,\"two\",3.5,-4]", "[1,\"two\",3.5,-4]"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), "ok: " + c.compact) << c.text;
}

TEST(Parse, NumbersKeepIntegersExactAndRoundDoublesCorrectly) {
  using T = Value::value_t;
  // Numbers held as doubles, with the exact double expected.
  struct Case {
    std::string text;
    double as_double;
  };
  // A number becomes a double when it has a fraction or exponent, when it is "-0", whose sign an
  // integer would lose, or when it fits no 64-bit integer: 18446744073709551616 is 2^64, one past
  // the unsigned range. Too small a number gives a zero with its sign kept and is no error, unlike
  // one that is too large. The two long decimals around 1 test rounding: the one ending in 5 is
  // exactly 1 + 2^-53, a tie that goes to 1.0, and the one ending in 6 lies just above it and must
  // round up.
  const Case cases[] = {
      {"1.0", 1.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"0e10", 0.0},
      {"1E2", 100.0},
      {"1e+2", 100.0},
      {"25e-1", 2.5},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000000000000000000000000001e-400", 0.0},
      {"0." + std::string(400, '0') + "1e10", 0.0},
      {"-0." + std::string(400, '0') + "1", -0.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"9007199254740993.0", 9007199254740992.0},  // ties to even
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().to_string();
    EXPECT_TRUE(value->is_number_float()) << c.text;
    // The bits are compared because 0.0 == -0.0 holds, so a lost sign would pass an ordinary
    // comparison.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(value->get<double>()), std::bit_cast<std::uint64_t>(c.as_double)) << c.text;
  }

  // Integers without fraction or exponent keep every digit.
  auto max_u64 = parse("18446744073709551615");
  ASSERT_TRUE(max_u64);
  // An integer without a minus sign is held as unsigned, even when it would fit a signed type, as
  // the plain 0 below shows; a negative one is held as signed.
  EXPECT_EQ(max_u64->type(), T::number_unsigned);
  EXPECT_EQ(max_u64->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(to_compact(*max_u64), "18446744073709551615");

  auto min_i64 = parse("-9223372036854775808");
  ASSERT_TRUE(min_i64);
  EXPECT_EQ(min_i64->type(), T::number_integer);
  EXPECT_EQ(min_i64->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());

  auto above_double_precision = parse("9007199254740993");
  ASSERT_TRUE(above_double_precision);
  // This is 2^53 + 1, the first positive integer that a double cannot hold. A reader that went
  // through a double on the way would give 9007199254740992.
  EXPECT_EQ(above_double_precision->get<std::uint64_t>(), 9007199254740993u);

  auto zero = parse("0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->type(), T::number_unsigned);
  auto minus_one = parse("-1");
  ASSERT_TRUE(minus_one);
  EXPECT_EQ(minus_one->type(), T::number_integer);
  EXPECT_EQ(minus_one->get<std::int64_t>(), -1);
  EXPECT_EQ(outcome("-0"), "ok: -0.0");
}

TEST(Parse, WrittenNumbersReadBackExactly) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    // One 64-bit pattern serves three checks: as the bits of a double, as a signed integer and as
    // an unsigned one.
    const std::uint64_t bits = random();
    const double d = std::bit_cast<double>(bits);
    // Infinities and NaN have no JSON number; write_f64() gives "null" for them, which could not
    // be read back as a double.
    if (std::isfinite(d)) {
      std::string text;
      write_f64(d, text);
      auto value = parse(text);
      ASSERT_TRUE(value) << text;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(value->get<double>()), bits) << text;
    }
    const auto signed_value = static_cast<std::int64_t>(bits);
    auto integer = parse(to_compact(Value(signed_value)));
    ASSERT_TRUE(integer);
    // A signed value that is not negative comes back held as unsigned, so the check asks for the
    // number through get() and leaves the held type alone.
    ASSERT_EQ(integer->get<std::int64_t>(), signed_value);
    auto unsigned_value = parse(to_compact(Value(bits)));
    ASSERT_TRUE(unsigned_value);
    ASSERT_EQ(unsigned_value->get<std::uint64_t>(), bits);
  }
}

TEST(Parse, StringsRoundTripWithSpecialsAtEveryOffset) {
  // The reader scans eight bytes at a time; whatever block a special byte
  // falls in, the text read back must equal the text written.
  const std::string base(37, 'y');
  // The null byte needs an explicit length, since a string built from a plain literal would end
  // before it. 0x1f is the last byte that must be escaped; the slash and 0x7f must pass as they
  // are. The two, three and four byte characters can straddle the edge of a block.
  const std::string specials[] = {"\"", "\\", "\n", std::string("\0", 1), "\x1f", "\xc3\xa9", "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80", "/", "\x7f"};
  // The base of 37 bytes is four blocks of eight and five bytes more, so the offsets cover block
  // edges as well as the tail that fills no block.
  for (std::size_t at = 0; at < base.size(); ++at) {
    for (const auto& special : specials) {
      std::string text = base;
      text.replace(at, 1, special);
      std::string written;
      write_string(text, written);
      auto value = parse(written);
      ASSERT_TRUE(value) << at << ": " << value.error().to_string();
      ASSERT_EQ(value->get_ref<const std::string&>(), text) << at;
    }
  }
}

TEST(Parse, AcceptsExactlyWhatAnotherStrictParserAccepts) {
  // nlohmann's parser, which follows RFC 8259 too, is the second opinion on
  // thousands of mutated messages: both must accept the same texts and read
  // the same values (it has no nesting limit, so the mutations stay shallow).
  const std::string seeds[] = {
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"a__b","arguments":{"x":[1,-2.5e3,true,null]}}})",
      R"([{"k":"\u00e9\ud83d\ude00\n"},0,-0,1E+2,"caf)" "\xc3\xa9" R"(",{}])",
      R"({"a":{"b":{"c":[[],[{}]]}},"d":"\"\\\/","e":18446744073709551615,"f":-9223372036854775808})",
  };
  // The characters lean towards what changes the grammar: structure, quotes and escapes, signs and
  // digits, and letters of the literals. Added to these are a control character, the two halves of
  // a UTF-8 character and a byte that is never valid in UTF-8.
  const std::string alphabet = "{}[],:\"\\ \t\n0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xff/u";
  // The standard fixes the numbers this engine gives for a seed, but not the results of its
  // distributions. Drawing with % therefore gives the same texts with every standard library.
  std::mt19937 random(12345);
  int both_accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text = seeds[random() % std::size(seeds)];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // The position may be one past the last byte. An insertion there appends, while erasing or
      // overwriting has nothing to act on, hence the size checks in the other two cases.
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    auto ours = parse(text);
    // The null argument means no callback, and false turns exceptions off: a text that is refused
    // comes back as a discarded value.
    Value theirs = Value::parse(text, nullptr, false);
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << debug_quote(text) << " "
                                                        << (ours ? "" : ours.error().to_string());
    if (ours) {
      // nlohmann's equality compares numbers of different kinds by value. It reads "-0" as the
      // integer 0 and this reader gives -0.0, and the two still count as equal.
      ASSERT_EQ(*ours, theirs) << debug_quote(text);
      ++both_accepted;
    }
  }
  EXPECT_GT(both_accepted, 1000);  // the mutations must not all be rejects
}

TEST(Parse, NestingLimitIsExactFor127LevelsOfArraysAndObjects) {
  const std::string arrays = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(outcome(arrays), "ok: " + arrays);
  // The limit is hit when the 128th bracket opens, before its content is read, so the column is
  // 128.
  EXPECT_EQ(outcome(std::string(128, '[') + std::string(128, ']')), error_at("recursion limit exceeded", 1, 128));

  std::string objects;
  // Each level adds the five bytes {"a": to the text, which the column worked out below depends
  // on.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_EQ(outcome(objects), "ok: " + objects);
  // The 128th brace is byte 127 * 5 + 1.
  EXPECT_EQ(outcome("{\"a\":" + objects + "}"), error_at("recursion limit exceeded", 1, 636));

  // Mixed nesting counts both kinds: the 128th level is the brace of the 64th `[{"k":`.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "[{\"k\":";
  // Each group of six bytes opens two levels. After 63 groups there are 126 levels in 378 bytes;
  // the next bracket is level 127 and the brace after it, byte 380, is level 128. The text needs
  // no closing brackets, since reading stops there.
  EXPECT_EQ(outcome(mixed), error_at("recursion limit exceeded", 1, 63 * 6 + 2));

  ParseOptions shallow;
  // The limit is the number of containers that may be open at once: with 2, a list within a list
  // passes and a third bracket, here at column 3, is refused.
  shallow.max_depth = 2;
  EXPECT_EQ(outcome("[[1],{}]", shallow), "ok: [[1],{}]");
  EXPECT_EQ(outcome("[[[1]]]", shallow), error_at("recursion limit exceeded", 1, 3));
}

TEST(Parse, HugeNestingFailsAtTheLimitWithoutRecursing) {
  for (char open : {'[', '{'}) {
    std::string deep;
    // None of the containers is closed, so a reader that went on to the end would report a
    // premature end of input. Getting the limit's message shows that it stopped early.
    for (int i = 0; i < 100000; ++i) deep += open == '[' ? "[" : "{\"a\":";
    auto value = parse(deep);
    ASSERT_FALSE(value);
    // Only the message is compared, as the position differs: byte 128 for the brackets but 636 for
    // the objects.
    EXPECT_EQ(value.error().message, "recursion limit exceeded");
  }
}

TEST(Parse, DuplicateKeysRefusedOnlyUpToTheGivenDepth) {
  ParseOptions top_level;
  top_level.reject_duplicates_depth = 1;
  ParseOptions two_levels;
  two_levels.reject_duplicates_depth = 2;
  struct Case {
    const char* text;
    const ParseOptions* options;
    std::string outcome;
  };
  const ParseOptions keep_last;
  // The outermost container is depth 1, and arrays count as well: in [{"a":1,"a":2}] the object is
  // at depth 2, so only two_levels refuses it. The fault is placed at the closing quote of the
  // repeated key, where the name is complete: in {"id":1,"id":2} the second key spans columns 9 to
  // 12. The same name in an outer and an inner object is no repetition.
  const Case cases[] = {
      {R"({"id":1,"id":2})", &keep_last, R"(ok: {"id":2})"},
      {R"({"id":1,"id":2})", &top_level, error_at("duplicate field `id`", 1, 12)},
      {R"({"a":1,"\u0061":2})", &top_level, error_at("duplicate field `a`", 1, 15)},
      {"{\n\"x\":1,\n\"y\":2,\n\"x\":3}", &top_level, error_at("duplicate field `x`", 4, 3)},
      {R"({"a":{"x":1,"x":2}})", &top_level, R"(ok: {"a":{"x":2}})"},
      {R"({"a":{"x":1,"x":2}})", &two_levels, error_at("duplicate field `x`", 1, 15)},
      {R"([{"a":1,"a":2}])", &top_level, R"(ok: [{"a":2}])"},
      {R"([{"a":1,"a":2}])", &two_levels, error_at("duplicate field `a`", 1, 11)},
      {R"({"a":1,"b":{"a":2}})", &two_levels, R"(ok: {"a":1,"b":{"a":2}})"},
  };
  // outcome() compares with validate() only for keep_last here, because the other two options have
  // a depth above 0.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, *c.options), c.outcome) << c.text;
}

// What another program's text reads as when its strings may hold bytes that
// are not UTF-8 or escapes of lone surrogates: U+FFFD for each maximal
// invalid sequence and each lone surrogate, as a WHATWG decoder, JSON.parse
// and a UTF-8 encoder give; everything else exactly as strict parsing.
TEST(Parse, ReplacingInvalidTextGivesWhatABrowserDecoderGives) {
  ParseOptions replacing;
  replacing.replace_invalid_text = true;
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {"\"\xff\"", "ok: \"" + fffd + "\""},
      {"\"ok\xc3\"", "ok: \"ok" + fffd + "\""},
      {"\"\xe2\x82\"", "ok: \"" + fffd + "\""},                      // one truncated sequence: one U+FFFD
      {"\"\xe2\x82\xe2\x82\xac\"", "ok: \"" + fffd + "\xe2\x82\xac\""},  // then a whole euro sign
      {"\"\xed\xa0\x80\"", "ok: \"" + fffd + fffd + fffd + "\""},        // a surrogate as UTF-8
      {"\"\xc0\xaf\"", "ok: \"" + fffd + fffd + "\""},                 // overlong
      {"{\"\xff\":1}", "ok: {\"" + fffd + "\":1}"},                     // keys too
      {R"("\udc00")", "ok: \"" + fffd + "\""},
      {R"("\ud800")", "ok: \"" + fffd + "\""},
      {R"("\ud800x")", "ok: \"" + fffd + "x\""},
      {R"("\ud800\n")", "ok: \"" + fffd + "\\n\""},
      {R"("\ud800\u0041")", "ok: \"" + fffd + "A\""},
      {R"("\ud800\ud800")", "ok: \"" + fffd + fffd + "\""},
      {R"("\ud800\ud83d\ude00")", "ok: \"" + fffd + "\xf0\x9f\x98\x80\""},
      {R"("\ud83d\ude00")", "ok: \"\xf0\x9f\x98\x80\""},
      // Structure and premature ends fail as before.
      {"[\xff]", error_at("expected value", 1, 2)},
      {R"("\ud800)", error_at("EOF while parsing a string", 1, 7)},
      {R"("\ud800\u12)", error_at("EOF while parsing a string", 1, 11)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, replacing), c.outcome) << debug_quote(c.text);
}

// A long line is forwarded as written, less its space: what is left parses
// to the same value, and the members a caller looks for are found in it.
TEST(StripWhitespace, KeepsStringsAndEscapesAsWrittenAndFindsTopLevelMembers) {
  struct Case {
    std::string text;
    std::string stripped;
    std::optional<std::string> id;  // the raw text of the top-level "id"
  };
  const Case cases[] = {
      {" { \"id\" : 1 ,\n \"method\" :\t\"a b\" }\r\n", R"({"id":1,"method":"a b"})", "1"},
      {R"({"params":{"id":"inner"},"id":"outer"})", R"({"params":{"id":"inner"},"id":"outer"})", R"("outer")"},
      {R"({"s":"x\" \\ \u0041 , } ]","id":[1, {"a" : 2}]})", R"({"s":"x\" \\ \u0041 , } ]","id":[1,{"a":2}]})",
       R"([1,{"a":2}])"},
      {R"({"id":1,"id":{"b":[]}})", R"({"id":1,"id":{"b":[]}})", R"({"b":[]})"},  // the last one, as parse() keeps
      {R"({"ids":1,"x":null})", R"({"ids":1,"x":null})", std::nullopt},
      {"[ 1 , 2 ]", "[1,2]", std::nullopt},
      {"{ }", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The texts must be valid here, because the comparison below dereferences both parse() results
    // without a check.
    ASSERT_TRUE(validate(c.text));
    std::string text = c.text;
    strip_whitespace(text);
    EXPECT_EQ(text, c.stripped);
    EXPECT_EQ(to_compact(*parse(text)), to_compact(*parse(c.text)));
    // The search runs on the stripped text, so an array or object found as "id" has lost its inner
    // space too.
    const auto id = top_level_member(text, "id");
    EXPECT_EQ(id ? std::optional<std::string>(std::string(*id)) : std::nullopt, c.id);
  }
}

// The same members are found in a text as written, space and escapes
// included, and a text that is cut short is never read past its end.
TEST(TopLevelMember, ReadsTextAsWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {" { \"id\" : 12 ,\n \"method\" :\t\"a b\" }\r\n", "12"},
      {R"({"a" : [ 1 , { "id" : 2 } ] , "id" : { "b" : [ ] } })", R"({ "b" : [ ] })"},
      {R"({"\u0069d":"x","i\u0064s":1})", R"("x")"},
      {R"({"i\\d":1})", std::nullopt},
      {R"({"s":"\"id\":1","t":true})", std::nullopt},
      {"[{\"id\":1}]", std::nullopt},
      {"\"id\"", std::nullopt},
      // Not valid JSON: whatever comes back, nothing outside the text is read.
      {R"({"id)", std::nullopt},
      {R"({"id":"\)", R"("\)"},
      {R"({"id":)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;  // its own buffer, so that a sanitizer sees a read past it
    const auto id = top_level_member(text, "id");
    EXPECT_EQ(id ? std::optional<std::string>(std::string(*id)) : std::nullopt, c.id);
  }
}

}  // namespace
}  // namespace qm::json
