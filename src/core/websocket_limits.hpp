// What both ends of the loopback WebSocket between the bridge and the gateway
// agree on.
#pragma once

#include <cstddef>

namespace qm::ws {

// Largest message accepted in either direction.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
// Largest frame sent: longer messages go out as several frames, so no peer
// that caps its frames has to refuse them.
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;

}  // namespace qm::ws
