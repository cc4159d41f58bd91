// JSON writers.
//  - write_compact: no whitespace, object members in byte order of keys (the
//    map order of Value); the form of every wire message and event payload.
//  - write_pretty: for files people edit: every member and element on a line
//    of its own, indented by two spaces per level, `"name": value`, empty
//    containers as {} and [], no line break after the root.
//  - Writer: a streaming writer for records whose members come in
//    declaration order.
// Strings: '"' and '\\' escaped, \b \t \n \f \r as letters, other control
// characters as \u00XX (lower-case hex), everything else as UTF-8; invalid
// UTF-8 is written as U+FFFD, never thrown. Floats: the shortest text that
// reads back to the same double; whole numbers below 1e16 end in ".0"; non-finite
// values are written as null.
#pragma once

#include "core/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::json {

void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);

void write_pretty(const Value& value, std::string& out);
std::string to_pretty(const Value& value);

// A JSON string literal, quotes included.
void write_string(std::string_view text, std::string& out);
// A double as above, laid out by its decimal exponent: plain up to 16 integer
// digits ("1734567890123.0", "12.34"), "0." and up to four zeros before the
// digits ("0.001234"), otherwise scientific ("1e16", "1.234e33", "1.5e-7");
// "-0.0" for negative zero; null when not finite.
void write_f64(double value, std::string& out);

// Writes one value into `out`, members in the order they are given. The caller
// pairs every begin with its end and gives each object member a key first.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool value);
  Writer& i64(std::int64_t value);
  Writer& u64(std::uint64_t value);
  Writer& f64(double value);
  Writer& string(std::string_view text);
  Writer& string(const std::string& text) { return string(std::string_view(text)); }
  Writer& string(const char* text) { return string(std::string_view(text)); }
  Writer& string(const std::optional<std::string>& text);  // null when absent
  Writer& value(const Value& value);                      // compact, keys in byte order
  // Text that is already valid JSON, inserted as one value.
  Writer& raw(std::string_view json_text);

 private:
  void before_value();
  std::string& out_;
  // One entry per open container: true once it has a member.
  std::vector<bool> stack_;
  bool after_key_ = false;
};

}  // namespace qm::json
