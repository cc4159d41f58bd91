// Reading of JSON records with the wording of every record reader of the
// system (core/json/read_errors.hpp). A record comes as
// an object (members in the object's key order, unknown keys skipped, then the
// first missing required member in declaration order) or as an array of its
// members in declaration order; the first fault ends the reading.
#pragma once

#include "core/json/value.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::json {

// Reads one member's value into the record; returns the fault, if any.
using MemberReader = std::function<std::optional<std::string>(const Value&)>;

struct RecordMember {
  std::string_view key;
  bool required;
  MemberReader read;
};

// Receives the members of an object that match no RecordMember.
using OtherMembers = std::function<void(const std::string& key, const Value& value)>;

// `record_name` is the name in the expectation texts ("struct {name}",
// "struct {name} with N elements"). With `other`, unknown members go there
// instead of being skipped, and only the object form is read.
std::optional<std::string> read_record(const Value& value, std::string_view record_name,
                                       std::span<const RecordMember> members, const OtherMembers& other = {});

// Member readers. Optional ones read null as absent.
MemberReader text_member(std::string& out);
MemberReader optional_text_member(std::optional<std::string>& out);
MemberReader text_list_member(std::vector<std::string>& out);
MemberReader optional_u64_member(std::optional<std::uint64_t>& out);
MemberReader optional_text_map_member(std::optional<std::map<std::string, std::string>>& out);

// A member read by `read` (value -> Expected<T, std::string>) into `out`.
template <class T, class Read>
MemberReader parsed_member(T& out, Read read) {
  return [&out, read](const Value& value) -> std::optional<std::string> {
    auto parsed = read(value);
    if (!parsed) return std::move(parsed.error());
    out = std::move(*parsed);
    return std::nullopt;
  };
}

// The same for an optional member: null leaves it absent.
template <class T, class Read>
MemberReader optional_parsed_member(std::optional<T>& out, Read read) {
  return [&out, read](const Value& value) -> std::optional<std::string> {
    out.reset();
    if (value.is_null()) return std::nullopt;
    auto parsed = read(value);
    if (!parsed) return std::move(parsed.error());
    out = std::move(*parsed);
    return std::nullopt;
  };
}

}  // namespace qm::json
