/*
 * Checks a JSON object against a table of member rules and gives the first fault as text, without
 * copying any member. check_members turns each rule into a callback for the record reader. The
 * callback calls check_rule, which tests the type and, where there are nested rules, goes back
 * into check_members, so the check goes as deep as the rule tables do.
 */
#include "mcp/model/member_check.hpp"

#include "core/json/read_errors.hpp"
#include "core/json/record_reader.hpp"

#include <algorithm>
#include <vector>

namespace qm::mcp::detail {

namespace {

std::string_view expectation(MemberType type) {
  switch (type) {
    case MemberType::String:
      return "a string";
    case MemberType::Object:
    case MemberType::ObjectMap:
      return "a map";
    case MemberType::Array:
      return "a sequence";
    case MemberType::Boolean:
      return "a boolean";
    case MemberType::Unsigned:
      return "a non-negative integer";
  }
  return "a value";
}

bool has_type(const json::Value& value, MemberType type) {
  switch (type) {
    case MemberType::String:
      return value.is_string();
    case MemberType::Object:
    case MemberType::ObjectMap:
      return value.is_object();
    case MemberType::Array:
      return value.is_array();
    case MemberType::Boolean:
      return value.is_boolean();
    case MemberType::Unsigned:
      // A number held as signed still passes when it is zero or more: 5 passes in either form,
      // while -1 and the floating-point 5.0 fail.
      return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  }
  return false;
}

std::optional<std::string> check_rule(const json::Value& value, const MemberRule& rule) {
  // A nested record names itself in its own type fault.
  if (rule.type == MemberType::Object && !rule.nested_rules.empty())
    return check_members(value, rule.nested_struct, rule.nested_rules);
  if (auto fault = check_type(value, rule.type)) return fault;
  switch (rule.type) {
    case MemberType::ObjectMap:
      // An empty object passes; otherwise the first member value that is not an object is the
      // fault, so {"a": {}, "b": 1} fails at b.
      for (const auto& entry : value)
        if (auto fault = check_type(entry, MemberType::Object)) return fault;
      break;
    case MemberType::Array:
      // Without nested rules the elements are not looked at: any array passes.
      if (!rule.nested_rules.empty())
        for (const auto& element : value)
          if (auto fault = check_members(element, rule.nested_struct, rule.nested_rules)) return fault;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_type(const json::Value& value, MemberType type) {
  if (has_type(value, type)) return std::nullopt;
  return json::invalid_type(value, expectation(type));
}

std::optional<std::string> check_members(const json::Value& value, std::string_view struct_name,
                                         std::span<const MemberRule> rules) {
  // The one record reader, in its object form; members are checked, not
  // copied: MCP items are kept whole.
  std::vector<json::RecordMember> members;
  members.reserve(rules.size());
  for (const auto& rule : rules) {
    // The null test comes first because check_rule refuses null. The lambda keeps a reference to
    // its rule, which stays valid because `rules` outlives the read_record call below.
    members.push_back({rule.key, rule.required, [&rule](const json::Value& member) -> std::optional<std::string> {
                         if (member.is_null() && !rule.required) return std::nullopt;
                         return check_rule(member, rule);
                       }});
  }
  const json::OtherMembers skip = [](const std::string&, const json::Value&) {};
  return json::read_record(value, struct_name, members, skip);
}

}  // namespace qm::mcp::detail
