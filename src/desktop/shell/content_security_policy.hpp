// The content security policy sent with every file the shell serves.
//
// The policy has no script-src of its own (scripts fall under default-src);
// the shell adds one made of 'self' and the page's script hash-sources, so
// that only the interface's own scripts run. connect-src admits no network
// address: the page reaches the program only through the invoke channel.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qm::desktop::shell {

// The seven directives of the production policy, each with its source list.
std::span<const std::pair<std::string_view, std::string_view>> production_policy();

// The header value: every directive of the production policy, then
// "script-src 'self'" and the hash-sources, separated by "; ".
std::string content_security_policy(std::span<const std::string_view> script_hash_sources);

}  // namespace qm::desktop::shell
