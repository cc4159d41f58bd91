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

}  // namespace qm
