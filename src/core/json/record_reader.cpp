/*
 * Reads a JSON record into the caller's variables, binding each member to a reader function that
 * returns a fault text or nothing. Both public entry points run one template, which accepts an
 * object or an array and stops at the first fault. The factories below build such readers; each
 * captures its target by reference, so the target must outlive the reader. Targets filled before a
 * fault keep their new values.
 */
#include "core/json/record_reader.hpp"

#include "core/json/read_errors.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qm::json {

namespace {

// Both forms: `V` is `const Value` when the record is only read.
template <class V>
std::optional<std::string> read_members(V& value, std::string_view record_name,
                                        std::span<const BasicRecordMember<V>> members, const OtherMembers* other) {
  if (value.is_object()) {
    // Indexed by declaration position, so the check after the loop can find required members that
    // never came.
    std::vector<bool> seen(members.size(), false);
    for (auto&& [key, member] : value.items()) {
      const auto it = std::find_if(members.begin(), members.end(),
                                   [&key = key](const BasicRecordMember<V>& m) { return m.key == key; });
      if (it == members.end()) {
        // The pointer is null when a record is taken, and the function may be empty when one is
        // read; both cases skip the key.
        if (other && *other) (*other)(key, member);
        continue;
      }
      seen[static_cast<std::size_t>(it - members.begin())] = true;
      if (auto fault = it->read(member)) return fault;
    }
    // Runs only after every present member was read, so a bad value is reported ahead of a missing
    // key.
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].required && !seen[i]) return missing_field(members[i].key);
    return std::nullopt;
  }
  if (value.is_array() && !(other && *other)) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      // With three members and two elements, both elements are read first, then i = 2 reports
      // length 2. `required` plays no part in the array form.
      if (i == value.size())
        return invalid_length(
            i, fmt::format("struct {} with {} element{}", record_name, members.size(), members.size() == 1 ? "" : "s"));
      if (auto fault = members[i].read(value[i])) return fault;
    }
    if (value.size() > members.size()) return invalid_length(value.size(), "fewer elements in array");
    return std::nullopt;
  }
  return invalid_type(value, fmt::format("struct {}", record_name));
}

}  // namespace

std::optional<std::string> read_record(const Value& value, std::string_view record_name,
                                       std::span<const RecordMember> members, const OtherMembers& other) {
  return read_members(value, record_name, members, &other);
}

std::optional<std::string> take_record(Value&& value, std::string_view record_name,
                                       std::span<const TakenRecordMember> members) {
  return read_members(value, record_name, members, nullptr);
}

namespace {

// The type is tested first because get() throws on a mismatch; `out` is untouched on a fault.
std::optional<std::string> read_text(const Value& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

}  // namespace

MemberReader text_member(std::string& out) {
  return [&out](const Value& value) { return read_text(value, out); };
}

MemberReader optional_text_member(std::optional<std::string>& out) {
  return [&out](const Value& value) -> std::optional<std::string> {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    return read_text(value, out.emplace());
  };
}

MemberReader text_list_member(std::vector<std::string>& out) {
  return [&out](const Value& value) -> std::optional<std::string> {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    out.clear();
    for (const auto& element : value)
      if (auto fault = read_text(element, out.emplace_back())) return fault;
    return std::nullopt;
  };
}

MemberReader optional_u64_member(std::optional<std::uint64_t>& out) {
  return [&out](const Value& value) -> std::optional<std::string> {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    // A value above the int64 range passes the first test and never reaches the signed conversion.
    // A signed 5 passes the second; -1 and 5.0 are refused.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
      return invalid_type(value, "a non-negative integer");
    out = value.get<std::uint64_t>();
    return std::nullopt;
  };
}

MemberReader optional_text_map_member(std::optional<std::map<std::string, std::string>>& out) {
  return [&out](const Value& value) -> std::optional<std::string> {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    if (!value.is_object()) return invalid_type(value, "a map");
    auto& map = out.emplace();
    for (const auto& [key, entry] : value.items())
      if (auto fault = read_text(entry, map[key])) return fault;
    return std::nullopt;
  };
}

}  // namespace qm::json
