/*
 * Searches comma-separated header values without copying them, and accepts a handshake when both
 * searches succeed and the version and key fit.
 */
#include "gateway/api/ws_handshake.hpp"

#include "core/text.hpp"

namespace qm::gateway::api {

bool has_token(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view value : values) {
    while (true) {
      const auto comma = value.find(',');
      if (iequals_ascii(trim_ascii_whitespace(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      // For "keep-alive, Upgrade" the first pass fails, and this leaves " Upgrade" to match on the
      // second.
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool is_websocket_handshake(const HandshakeHeaders& headers) {
  return has_token(headers.connection, "upgrade") && has_token(headers.upgrade, "websocket") &&
         headers.version == "13" && headers.key.has_value();
}

}  // namespace qm::gateway::api
