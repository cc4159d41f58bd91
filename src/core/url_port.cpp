#include "core/url_port.hpp"

#include <algorithm>

namespace qm {

Expected<std::optional<std::uint16_t>, std::string> read_url_port(std::string_view digits) {
  if (digits.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return unexpected(std::string("port-invalid"));
    // Held just past the bound once beyond it, however many digits follow.
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  }
  if (value > 65535) return unexpected(std::string("port-out-of-range"));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

std::optional<std::string_view> written_url_port(std::string_view url) {
  // scheme ":" "//" authority, the scheme ending before any "/", "?" or "#".
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (url.substr(0, colon).find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IP literal holds colons of its own: the port comes after its "]".
  std::size_t host_end = 0;
  if (!authority.empty() && authority.front() == '[') {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
    if (host_end == authority.size() || authority[host_end] != ':') return std::nullopt;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) return std::nullopt;
  }
  return authority.substr(host_end + 1);
}

}  // namespace qm
