// Strict JSON reader. Unlike nlohmann's parser it limits nesting, can refuse
// duplicate keys, and reports faults by line and column in the wording the
// rest of the system shows ("expected value at line 1 column 1").
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::json {

struct ParseError {
  std::string message;  // e.g. "expected value", "recursion limit exceeded"
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, counted in bytes within the line

  // "{message} at line {line} column {column}"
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
};

// Parses exactly one JSON text (surrounding whitespace allowed). The input
// must be UTF-8; invalid UTF-8 inside a string is a parse error.
Expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace qm::json
