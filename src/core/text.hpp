// Text helpers shared by every component.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// True when nothing but White_Space characters (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) remain after stripping them from both ends; the empty text is blank.
bool is_blank(std::string_view text);

// The text in double quotes with '"' and '\\' escaped by a backslash, tab,
// carriage return, line feed and NUL as \t \r \n \0, and every character that
// is not printable (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs
// other than the space) or has Grapheme_Extend as \u{x} (lower-case hex, no
// leading zeros). The form in which debug texts show a value.
std::string debug_quote(std::string_view text);

// Control characters (U+0000..U+001F, U+007F, U+0080..U+009F) written as
// \t \r \n or \u{x}; everything else, backslashes included, unchanged.
// Texts from other programs pass through it before they reach a log line,
// so that a line feed or a terminal escape in them cannot forge a record.
bool has_control_characters(std::string_view text);
std::string escape_control_characters(std::string_view text);

bool is_valid_utf8(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// What each U+FFFD of to_valid_utf8(text) stands for, in order: the invalid
// sequence that it replaced, or the U+FFFD that `text` holds as it is. With
// them, the repaired text gives back `text`.
std::vector<std::string_view> replaced_sequences(std::string_view text);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);
// Decodes %XX sequences; with plus_as_space, '+' becomes a blank (form
// encoding). Malformed escapes stay as they are. The result may hold invalid
// UTF-8; callers decide what to do with it.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

std::string ascii_lower(std::string_view text);
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The text without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trim_ascii_whitespace(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
// A size as a person reads it: "64 MiB" when it is a whole number of MiB,
// "1000 bytes" otherwise.
std::string size_text(std::size_t bytes);
// The parts between each `separator`: one more than there are separators,
// empty parts included ("a..b" gives "a", "", "b").
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace qm
