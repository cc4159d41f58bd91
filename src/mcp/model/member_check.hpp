// Type checks of the known members of an MCP object, in the reading order of
// every record reader: members visited in the object's (byte) order, a wrong
// type reported as met, then required members in declaration order.
#pragma once

#include "core/json/value.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::mcp::detail {

enum class MemberType {
  String,
  Object,
  ObjectMap,  // an object whose member values are objects
  Array,
  Boolean,
  Unsigned,
};

struct MemberRule {
  std::string_view key;
  MemberType type;
  bool required = false;
  // Rules of a nested object: for an Object the value itself, for an Array
  // each element; `nested_struct` names it in a type fault ("struct {name}").
  std::span<const MemberRule> nested_rules = {};
  std::string_view nested_struct = {};
};

// The first fault as an error text, or nothing when the value passes, read
// by the one record reader (core/json/record_reader.hpp) in its object form.
// An optional member may be null; a value that is not an object fails with
// "invalid type: ..., expected struct {struct_name}".
std::optional<std::string> check_members(const json::Value& value, std::string_view struct_name,
                                         std::span<const MemberRule> rules);

// The check of one member value against its type (null not accepted).
std::optional<std::string> check_type(const json::Value& value, MemberType type);

}  // namespace qm::mcp::detail
