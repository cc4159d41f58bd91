// The shell-open call ("plugin:shell|open"): which addresses the page may
// hand to the system's default handler, and the call's texts.
//
// An address is accepted when it matches, from its start,
//   ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
// with \w the ASCII word characters [A-Za-z0-9_] and "." any character but
// a line feed; the match is case-sensitive. Accepted addresses are opened
// with an argument vector, never through a command interpreter.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>

namespace qm::desktop::shell {

inline constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

bool shell_open_allows(std::string_view address);

// The address to open from the call's arguments ({"path": text}), or the
// call's rejection text: a missing or non-text "path", a "with" program
// (not offered), or an address the pattern refuses ("Scoped command argument
// at position 0 was found, but failed regex validation {pattern}").
Expected<std::string, std::string> shell_open_address(const json::Value& args);

// The answer when the system cannot open an accepted address.
std::string shell_open_failure_text(std::string_view system_error);

}  // namespace qm::desktop::shell
