/*
 * Decides from the text of the Host value alone, with no name lookup, whether it names the
 * loopback interface. check_host takes off an optional port and compares the rest with the
 * accepted forms. A malformed port or bracket gets Forbidden, just as a foreign name does.
 */
#include "gateway/api/host_filter.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <charconv>

namespace qm::gateway::api {

namespace {

// Five digits at most keep the value from overflowing before the range check: "65535" passes,
// "65536" and "80a" fail.
bool is_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc{} && end == digits.data() + digits.size() && value <= 65535;
}

// Four decimal parts of at most three digits each, the first one 127.
bool is_loopback_ipv4(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto part = parts[i];
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || end != part.data() + part.size() || value > 255) return false;
    if (i == 0 && value != 127) return false;
  }
  return true;
}

}  // namespace

HostVerdict check_host(std::optional<std::string_view> host, std::size_t count) {
  if (!host || count != 1) return HostVerdict::BadRequest;
  std::string_view name = *host;
  // An IPv6 literal has colons of its own, so it is handled before the port search below: in
  // "[::1]:80" close is 4, rest is ":80" and the address "::1".
  if (name.substr(0, 1) == "[") {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return HostVerdict::Forbidden;
    const auto rest = name.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return HostVerdict::Forbidden;
    return name.substr(1, close - 1) == "::1" ? HostVerdict::Pass : HostVerdict::Forbidden;
  }
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    // A colon with nothing after it, as in "localhost:", is refused too.
    if (!is_port(name.substr(colon + 1))) return HostVerdict::Forbidden;
    name = name.substr(0, colon);
  }
  if (iequals_ascii(name, "localhost") || is_loopback_ipv4(name)) return HostVerdict::Pass;
  return HostVerdict::Forbidden;
}

}  // namespace qm::gateway::api
