// The checks that make a GET on /ws a WebSocket opening handshake.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qm::gateway::api {

struct HandshakeHeaders {
  std::vector<std::string_view> connection;  // every Connection value
  std::vector<std::string_view> upgrade;     // every Upgrade value
  std::optional<std::string_view> version;   // the first Sec-WebSocket-Version
  std::optional<std::string_view> key;       // the first Sec-WebSocket-Key
};

// True when some comma-separated piece of some value, trimmed of white space,
// equals `token` ignoring ASCII case.
bool has_token(const std::vector<std::string_view>& values, std::string_view token);

// Connection lists "upgrade", Upgrade lists "websocket", the version is
// exactly "13" and a key is present (its form is not checked).
bool is_websocket_handshake(const HandshakeHeaders& headers);

}  // namespace qm::gateway::api
