// The content security policy sent with every file the shell serves.
//
// The policy has no script-src of its own (scripts fall under default-src);
// the shell adds one made of 'self' and the page's script hash-sources, so
// that only the interface's own scripts run. connect-src admits no network
// address: the page reaches the program only through the invoke channel.
// (A development run has a policy of its own: development_server.hpp.)
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qm::desktop::shell {

using PolicyDirectives = std::span<const std::pair<std::string_view, std::string_view>>;

// The seven directives of the production policy, each with its source list.
PolicyDirectives production_policy();

// The header value: every directive of `policy`, then "script-src 'self'" and
// the hash-sources, separated by "; ".
std::string content_security_policy(PolicyDirectives policy, std::span<const std::string_view> script_hash_sources);

// The same for the production policy.
std::string content_security_policy(std::span<const std::string_view> script_hash_sources);

}  // namespace qm::desktop::shell
