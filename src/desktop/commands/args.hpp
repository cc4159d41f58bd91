// How a command takes its arguments from the call's JSON argument object:
// each argument is the member named by its key, read with the argument
// type's reader. A call whose argument cannot be taken is rejected before
// the command's body runs, with "invalid args `{key}` for command `{name}`: {why}".
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace qm::desktop {

// The rejection text of an argument.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The member `key` of `args`; "command {name} missing required key {key}"
// when it is absent (or `args` is no object).
Expected<const json::Value*, std::string> required_arg(const json::Value& args, std::string_view command,
                                                       std::string_view key);

// The argument read by `read` (value -> Expected<T, std::string>).
template <class Read>
auto read_required_arg(const json::Value& args, std::string_view command, std::string_view key, Read read)
    -> Expected<typename decltype(read(args))::value_type, std::string> {
  auto member = required_arg(args, command, key);
  if (!member) return unexpected(std::move(member.error()));
  auto value = read(**member);
  if (!value) return unexpected(invalid_args(key, command, value.error()));
  return std::move(*value);
}

}  // namespace qm::desktop
