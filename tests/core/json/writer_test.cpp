/*
 * Compares the JSON writer's output byte by byte with expected text, from single numbers and
 * strings up to whole documents. Small helpers give write_f64() and write_string() a fresh buffer,
 * and numbers are also read back with std::from_chars to show that no bit was lost. The later
 * tests cover the compact and indented forms of a finished Value, whose keys come out sorted, and
 * then the streaming Writer, whose members stay in the order of the calls.
 */
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace qm::json {
namespace {

std::string f64(double value) {
  std::string out;
  write_f64(value, out);
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  write_string(text, out);
  return out;
}

// Reads with the standard library and not with this project's own parser, so a mistake shared by
// writer and reader cannot hide. The end pointer is checked because from_chars stops without an
// error at the first character that does not fit.
double read_back(const std::string& text) {
  double value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(result.ec, std::errc()) << text;
  EXPECT_EQ(result.ptr, text.data() + text.size()) << text;
  return value;
}

TEST(WriteF64, LaysOutDigitsByDecimalExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain notation is used from 0.00001 up to, but not including, 1e16; outside that range the
  // text has an exponent. So 1e15 is written with all its zeros and 1e16 is not, and 0.000025
  // stays plain while 0.000001 becomes 1e-6. A whole number in plain notation gets ".0", which
  // makes it read back as a double and not as an integer. Values that are not finite become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-1.5, "-1.5"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1734567890123.0, "1734567890123.0"},
      {1734567890123.25, "1734567890123.25"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1234567890123456.8, "1234567890123456.8"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e17, "1e17"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1.234e33, "1.234e33"},
      {-1e21, "-1e21"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000025, "0.000025"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const std::string text = f64(c.value);
    EXPECT_EQ(text, c.text);
    // "null" is no number for from_chars, so those three cases are compared as text only.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(read_back(text)), std::bit_cast<std::uint64_t>(c.value)) << text;
    }
  }
}

TEST(WriteF64, RandomDoublesReadBackExactly) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200000; ++i) {
    const double value = std::bit_cast<double>(random());
    // About one pattern in 2048 has all exponent bits set, which means an infinity or NaN.
    if (!std::isfinite(value)) continue;
    const std::string text = f64(value);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read_back(text)), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

TEST(WriteString, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b</script>", R"("a/b</script>")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\u2028\u2029", "\"\u2028\u2029\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(WriteString, InvalidUtf8BecomesReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  // A broken prefix ends where the next byte cannot continue it, and that byte is then looked at
  // afresh: the parenthesis after c3 survives. The byte f4 allows at most 8f after it, so f4 90 80
  // 80 has no valid beginning longer than nothing and each of the four bytes is replaced.
  const Case cases[] = {
      {"\xff", fffd},
      {"\x80", fffd},
      {"a\xc3", "a" + fffd},                           // truncated at the end
      {"\xc3(", fffd + "("},                           // lead byte without continuation
      {"\xe2\x82", fffd},                              // one replacement for the whole broken prefix
      {"\xc0\xaf", fffd + fffd},                       // overlong
      {"\xed\xa0\x80", fffd + fffd + fffd},            // UTF-16 surrogate encoded as UTF-8
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
      {"ok\xfe\xc3\xa9", "ok" + fffd + "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), "\"" + c.out + "\"");
}

TEST(WriteString, SpecialByteFoundAtEveryOffsetOfALongRun) {
  // The scanner looks at eight bytes at a time; a special byte must be
  // caught wherever it falls in a block and at the end of the text.
  const std::string base(37, 'x');
  for (std::size_t at = 0; at < base.size(); ++at) {
    // The first entry names its pair type so that the type of the list can be deduced; the others
    // convert to it.
    for (const auto& [special, escaped] : {std::pair<std::string, std::string>{"\"", "\\\""},
                                           {"\\", "\\\\"},
                                           {"\n", "\\n"},
                                           {"\x1f", "\\u001f"},
                                           {"\xc3\xa9", "\xc3\xa9"},
                                           {"\xff", "\xef\xbf\xbd"}}) {
      std::string in = base;
      in.replace(at, 1, special);
      std::string expected = base;
      // The same single byte is replaced in both strings, so the expected text differs from the
      // input only by the escape at that offset, even where the escape is longer, such as six
      // characters for 0x1f.
      expected.replace(at, 1, escaped);
      ASSERT_EQ(json_string(in), "\"" + expected + "\"") << at;
    }
  }
}

TEST(WriteCompact, NoWhitespaceKeysInByteOrder) {
  // nlohmann makes an object of a braced list whose entries are all pairs led by a string, and an
  // array of others. Value::array states the choice where a list must be an array.
  const Value value = {
      {"zeta", {{"b", 1}, {"a", Value::array({true, false, nullptr})}}},
      {"Alpha", "upper case sorts first"},
      {"\xc3\xa9", "non-ASCII sorts last"},
      {"numbers",
       Value::array({std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), -1, 0,
                     1.0, 0.5, -0.0, std::numeric_limits<double>::quiet_NaN()})},
      {"empty", {{"object", Value::object()}, {"array", Value::array()}, {"string", ""}}},
  };
  // Keys compare as unsigned bytes: 'A' (0x41) comes before the lower-case letters, and 0xc3 after
  // 'z' (0x7a). Both ends of the 64-bit ranges keep their digits, and 1.0 and -0.0 stay
  // recognisable as doubles.
  EXPECT_EQ(to_compact(value),
            "{\"Alpha\":\"upper case sorts first\",\"empty\":{\"array\":[],\"object\":{},\"string\":\"\"},"
            "\"numbers\":[18446744073709551615,-9223372036854775808,-1,0,1.0,0.5,-0.0,null],"
            "\"zeta\":{\"a\":[true,false,null],\"b\":1},\"\xc3\xa9\":\"non-ASCII sorts last\"}");
  EXPECT_EQ(to_compact(Value("a\"b")), R"("a\"b")");
  EXPECT_EQ(to_compact(Value(nullptr)), "null");
  // Appends to what the buffer already holds.
  std::string out = "prefix ";
  write_compact(Value::array({1, 2}), out);
  EXPECT_EQ(out, "prefix [1,2]");
}

TEST(WritePretty, TwoSpacesPerLevelAndEmptyContainersInline) {
  const Value value = {
      {"mcpServers",
       {{"quillmesh",
         {{"args", Value::array({"--client-id", "abc"})},
          {"autoApprove", Value::array()},
          {"command", "/opt/qm/qm_connector"},
          {"disabled", false},
          {"env", Value::object()}}}}},
      {"other", Value::array({1, Value::array({Value::object()}), Value::object({{"x", nullptr}})})},
  };
  // Only a container without entries stays on one line. The array that holds just an empty object
  // is still opened up, with {} on a line of its own. No line feed follows the last brace.
  EXPECT_EQ(to_pretty(value),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"quillmesh\": {\n"
            "      \"args\": [\n"
            "        \"--client-id\",\n"
            "        \"abc\"\n"
            "      ],\n"
            "      \"autoApprove\": [],\n"
            "      \"command\": \"/opt/qm/qm_connector\",\n"
            "      \"disabled\": false,\n"
            "      \"env\": {}\n"
            "    }\n"
            "  },\n"
            "  \"other\": [\n"
            "    1,\n"
            "    [\n"
            "      {}\n"
            "    ],\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_pretty(Value::object()), "{}");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  EXPECT_EQ(to_pretty(Value(2.0)), "2.0");
  EXPECT_EQ(to_pretty(Value("line\nbreak")), R"("line\nbreak")");
}

TEST(Writer, MembersInDeclarationOrderWithCommasAtEveryLevel) {
  std::string out;
  Writer w(out);
  // The calls give only tokens; the Writer puts in the commas and colons, also after a nested
  // container closes. An empty optional is written as null and its key stays. The text given to
  // raw() goes in unchanged but counts as an array element, so it gets its comma. In "nested", z
  // stays before a as called, while the Value under "env" comes out sorted.
  w.begin_object()
      .key("id")
      .string("s-1")
      .key("count")
      .u64(std::numeric_limits<std::uint64_t>::max())
      .key("delta")
      .i64(-42)
      .key("createdAt")
      .f64(1734567890123.0)
      .key("missing")
      .string(std::optional<std::string>())
      .key("present")
      .string(std::optional<std::string>("x"))
      .key("owned")
      .string(std::string("y"))
      .key("flags")
      .begin_array()
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .raw(R"({"pre":"built"})")
      .end_array()
      .key("env")
      .value(Value{{"b", "2"}, {"a", "1"}})
      .key("nested")
      .begin_object()
      .key("z")
      .i64(0)
      .key("a")
      .f64(0.5)
      .end_object()
      .end_object();
  EXPECT_EQ(out,
            R"({"id":"s-1","count":18446744073709551615,"delta":-42,"createdAt":1734567890123.0,)"
            R"("missing":null,"present":"x","owned":"y","flags":[true,null,{},[],{"pre":"built"}],)"
            R"("env":{"a":"1","b":"2"},"nested":{"z":0,"a":0.5}})");
}

TEST(Writer, TopLevelScalarAndEscapedKey) {
  std::string scalar;
  // A scalar may stand alone without a container, and the text is complete in the string as soon
  // as the call returns.
  Writer(scalar).f64(std::numeric_limits<double>::infinity());
  EXPECT_EQ(scalar, "null");

  std::string out;
  // Keys go through the same escaping as string values, here for the quote and the line feed.
  Writer(out).begin_object().key("we\"ird\n").string("\x01").end_object();
  EXPECT_EQ(out, R"({"we\"ird\n":"\u0001"})");
}

}  // namespace
}  // namespace qm::json
