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
// Messages that one gathered write carries at most (two pieces each, header
// and payload, of the 64 that one system call takes).
inline constexpr std::size_t kBatchTexts = 32;

}  // namespace qm::ws
