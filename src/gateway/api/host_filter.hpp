// The Host filter in front of every route: a page on a domain that resolves
// to 127.0.0.1 (DNS rebinding) sends its own name as Host, so only names of
// this computer's loopback interface are served.
#pragma once

#include <optional>
#include <string_view>

namespace qm::gateway::api {

enum class HostVerdict {
  Pass,        // "localhost", a 127.0.0.0/8 address or [::1], with or without a port
  BadRequest,  // 400: no Host, or more than one
  Forbidden,   // 403: any other name
};

// `host` is the value of the one Host header; `count` how many there were.
HostVerdict check_host(std::optional<std::string_view> host, std::size_t count);

}  // namespace qm::gateway::api
