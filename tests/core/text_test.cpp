#include "core/text.hpp"

#include "core/tools/icu_escapes.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace qm {
namespace {

TEST(IsBlank, WhiteSpaceSet) {
  struct Case {
    const char* text;
    bool blank;
  } cases[] = {
      {"", true},
      {"  ", true},
      {"\t\n\v\f\r", true},
      {"\xe3\x80\x80\xe3\x80\x80", true},          // U+3000 twice
      {"\xc2\x85\xc2\xa0\xe1\x9a\x80", true},      // U+0085 U+00A0 U+1680
      {"\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8", true},  // U+2000 U+200A U+2028
      {"\xe2\x80\xaf\xe2\x81\x9f", true},          // U+202F U+205F
      {" a ", false},
      {"\xe2\x80\x8b", false},  // U+200B zero width space is not White_Space
      {"\xff", false},          // invalid UTF-8 is not blank
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

TEST(DebugQuote, EscapesByCategory) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain 'single'", "\"plain 'single'\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01", "\"\\u{1}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},      // combining acute: Grapheme_Extend
      {"\xef\xbf\xbf", "\"\\u{ffff}\""},   // noncharacter: unassigned
      {"\xc2\xa0", "\"\\u{a0}\""},         // no-break space: Zs other than space
      {"\xe2\x80\xa8", "\"\\u{2028}\""},   // line separator
      {"\xd0\x96", "\"\xd0\x96\""},        // Cyrillic stays
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
}

// debug_quote's table against ICU's own classes, for every code point that
// valid UTF-8 can carry: escaped exactly when unprintable or extending.
TEST(DebugQuote, EscapesWhatIcuCallsUnprintableOrExtending) {
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;  // surrogates: never valid UTF-8
    if (c == '"' || c == '\\' || c == '\t' || c == '\r' || c == '\n' || c == 0) continue;  // named escapes
    char utf8[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(utf8, length, c);
    const std::string text(utf8, static_cast<std::size_t>(length));
    const std::string expected =
        tools::escaped_by_icu(c) ? fmt::format("\"\\u{{{:x}}}\"", static_cast<unsigned>(c)) : "\"" + text + "\"";
    if (debug_quote(text) != expected && ++mismatches <= 5) ADD_FAILURE() << fmt::format("U+{:04X}", c);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Utf8, ValidationAndRepair) {
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // encoded surrogate
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

// Each U+FFFD of the repaired text put back as the bytes it stands for gives
// the text again, a U+FFFD that the text held included.
TEST(Utf8, ReplacedSequencesGiveTheTextBack) {
  struct Case {
    std::string text;
    std::vector<std::string> replaced;
  };
  const Case cases[] = {
      {"plain h\xc3\xa9llo", {}},
      {"a\xffz", {"\xff"}},
      {"\xe2\x82", {"\xe2\x82"}},  // a sequence cut short: one U+FFFD
      {"\xef\xbf\xbd\xff", {"\xef\xbf\xbd", "\xff"}},
      {"x\xed\xa0\x80y", {"\xed", "\xa0", "\x80"}},  // an encoded surrogate
      {"\xc3\xa9\xf0\x9f\x98\xe9", {"\xf0\x9f\x98", "\xe9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto replaced = replaced_sequences(c.text);
    EXPECT_EQ(std::vector<std::string>(replaced.begin(), replaced.end()), c.replaced);
    const std::string repaired = to_valid_utf8(c.text);
    std::string back;
    std::size_t next = 0;
    std::size_t from = 0;
    for (auto at = repaired.find("\xef\xbf\xbd"); at != std::string::npos; at = repaired.find("\xef\xbf\xbd", from)) {
      ASSERT_LT(next, replaced.size());
      back.append(repaired, from, at - from).append(replaced[next++]);
      from = at + 3;
    }
    EXPECT_EQ(next, replaced.size());
    EXPECT_EQ(back + repaired.substr(from), c.text);
  }
}

TEST(Percent, EncodeDecode) {
  EXPECT_EQ(percent_encode("a b&c=d/\xc3\xa9"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

}  // namespace
}  // namespace qm
