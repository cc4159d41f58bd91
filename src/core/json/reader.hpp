// Strict JSON reader. Unlike nlohmann's parser it limits nesting, can refuse
// duplicate keys, and reports faults by line and column in the wording the
// rest of the system shows ("expected value at line 1 column 1").
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::json {

struct ParseError {
  std::string message;  // e.g. "expected value", "recursion limit exceeded"
  std::size_t line = 0;  // from 1, counted by line feeds; 0 when there is no position
  // Bytes of that line up to and including the byte at which the fault was
  // found: 0 for the end of the text right after a line feed or of an empty text.
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string to_string() const;
};

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted: 127 levels pass, the
  // 128th opening bracket fails with "recursion limit exceeded".
  std::size_t max_depth = 127;
  // Objects at nesting depth 1..reject_duplicates_depth refuse a repeated key
  // with "duplicate field `{key}`"; deeper objects keep the last value.
  // 0 (the default) never refuses.
  std::size_t reject_duplicates_depth = 0;
  // Strings that hold bytes that are not UTF-8, or escape a surrogate that
  // has no partner, read with U+FFFD in their place (each maximal invalid
  // sequence, each lone surrogate becomes one): what a WHATWG UTF-8 decoder
  // followed by JSON.parse and a UTF-8 encoder make of the text. Off: such a
  // string fails the parse. Bytes that are not UTF-8 outside strings fail
  // either way.
  bool replace_invalid_text = false;
};

// Parses exactly one JSON text as RFC 8259 defines it: surrounding space, tab,
// line feed and carriage return allowed; no comments, trailing commas or
// byte-order mark. Integers without fraction or exponent stay exact when they
// fit uint64 (non-negative) or int64 (negative), every other number becomes a
// correctly rounded double ("-0" is -0.0, a number beyond double range fails
// with "number out of range"). A repeated key keeps its last value unless
// refused by reject_duplicates_depth. The input must be UTF-8; invalid UTF-8
// inside a string is "invalid unicode code point" (unless replace_invalid_text). Nesting is tracked on the
// heap, so deep input fails at max_depth instead of exhausting the stack.
Expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// The verdict (and the error) parse() gives, without making the value: the
// memory used does not grow with the text. Repeated keys are never refused
// (reject_duplicates_depth is not looked at).
Expected<void, ParseError> validate(std::string_view text, const ParseOptions& options = {});

// Removes the space outside strings of a valid JSON text, in place; what
// remains is the same text, byte for byte, with no other change.
// REQUIRES: validate(text) succeeds.
void strip_whitespace(std::string& text);

// The raw text of the member `key` of the object `text` (the last one when
// it repeats), without parsing the rest or making a value; nullopt when
// `text` is no object or has no such member. Keys are compared as they read
// (a key with escapes is decoded first).
// REQUIRES: `text` is valid JSON (validate() succeeds); space is allowed.
std::optional<std::string_view> top_level_member(std::string_view text, std::string_view key);

}  // namespace qm::json
