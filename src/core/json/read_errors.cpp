/*
 * Puts together the wording of read errors from a field name, a length or the type of the value
 * found. Only invalid_type() is given a value, and it goes through describe(), whose answers are
 * string literals and so outlive that value.
 */
#include "core/json/read_errors.hpp"

#include <fmt/format.h>

namespace qm::json {

std::string_view describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    // Signed and unsigned storage read the same, so 5 and -5 give one wording; parse() stores -0
    // as a double, which reads "floating point".
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "floating point";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: return "discarded value";
  }
  return "value";
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace qm::json
