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

// One member of a record: its key, whether it must be there, and the reader
// of its value, which returns the fault, if any. `V` is `const Value` for a
// record that is only read, `Value` for one whose value the reader owns.
template <class V>
struct BasicRecordMember {
  std::string_view key;
  bool required;
  std::function<std::optional<std::string>(V&)> read;
};

using RecordMember = BasicRecordMember<const Value>;
// A member of a record that is taken: its reader may move the value out.
using TakenRecordMember = BasicRecordMember<Value>;

using MemberReader = decltype(RecordMember::read);
using TakingMemberReader = decltype(TakenRecordMember::read);

// Receives the members of an object that match no RecordMember.
using OtherMembers = std::function<void(const std::string& key, const Value& value)>;

// `record_name` is the name in the expectation texts ("struct {name}",
// "struct {name} with N elements"). With `other`, unknown members go there
// instead of being skipped, and only the object form is read.
std::optional<std::string> read_record(const Value& value, std::string_view record_name,
                                       std::span<const RecordMember> members, const OtherMembers& other = {});

// The same over a value the caller hands over: each member's reader may take
// its value out of it instead of copying it.
std::optional<std::string> take_record(Value&& value, std::string_view record_name,
                                       std::span<const TakenRecordMember> members);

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

// A member taken by `read` (Value&& -> Expected<T, std::string>) into `out`:
// a reader that takes its argument by value gets the member's value moved in.
template <class T, class Read>
TakingMemberReader taken_member(T& out, Read read) {
  return [&out, read](Value& value) -> std::optional<std::string> {
    auto parsed = read(std::move(value));
    if (!parsed) return std::move(parsed.error());
    out = std::move(*parsed);
    return std::nullopt;
  };
}

}  // namespace qm::json
