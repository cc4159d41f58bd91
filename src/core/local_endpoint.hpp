// Where the gateway's local server listens and where a bridge connects by
// default: each written here once, for the gateway, the desktop program and
// the bridge alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view kLocalServerHost = "127.0.0.1";
// Tests give 0 (any free port) where a port is handed in.
inline constexpr std::uint16_t kLocalServerPort = 11111;
// The one path of the local server that upgrades to WebSocket.
inline constexpr std::string_view kWebSocketPath = "/ws";

// "ws://127.0.0.1:11111/ws"
inline std::string default_ws_url() {
  return "ws://" + std::string(kLocalServerHost) + ":" + std::to_string(kLocalServerPort) + std::string(kWebSocketPath);
}

}  // namespace qm
