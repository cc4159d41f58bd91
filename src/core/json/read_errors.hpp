// Typed reading from a parsed Value with the wording every record reader of
// the system reports: "missing field `name`", "duplicate field `name`",
// "invalid type: string, expected a map", "invalid length 4, expected ...".
// The found value is described by its type, never by its content: values can
// be API keys or tokens.
#pragma once

#include "core/json/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::json {

// "null", "boolean", "integer", "floating point", "string", "sequence", "map"
std::string_view describe(const Value& value);

std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace qm::json
