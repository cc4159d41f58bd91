// Outgoing WebSocket frames made by hand, so that a burst of queued messages
// leaves in one gathered write: each message becomes one text frame (or,
// above qm::ws::kMaxFrameBytes, a text frame and its continuations). A
// client's frames are masked, in place; a server's are not. And the head of
// incoming frames, read the way the library reads it. No I/O here.
#pragma once

#include "core/websocket_limits.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::ws {

using MaskKey = std::array<unsigned char, 4>;

// The header of one frame: at most 2 + 8 bytes, and the key of a masked one.
struct FrameHeader {
  std::array<unsigned char, 14> bytes{};
  std::size_t size = 0;
};

enum class FrameKind : unsigned char { Text = 0x1, Continuation = 0x0 };

// `key` null: an unmasked frame, as a server sends.
FrameHeader frame_header(FrameKind kind, bool fin, std::uint64_t payload_bytes, const MaskKey* key);

// XORs `size` bytes with the key, from the key's first byte.
void apply_mask(char* data, std::size_t size, const MaskKey& key);

// The header of a frame received, as written on the wire (nothing checked
// beyond what it takes to find the frame's end).
struct FrameHead {
  unsigned char first = 0;  // FIN, the three reserved bits and the opcode
  bool masked = false;
  MaskKey key{};
  std::size_t header_bytes = 0;
  std::uint64_t payload_bytes = 0;
  bool shortest_length = true;  // the length in the shortest of its three encodings
};

// The head of the frame at the start of `bytes`; nullopt while its header
// has not come whole.
std::optional<FrameHead> read_frame_head(std::span<const unsigned char> bytes);

// Header and payload of the frame `head` describes, at most SIZE_MAX.
std::size_t frame_bytes(const FrameHead& head);

// Whether a frame is one whole text message (FIN set, text, no reserved bit)
// with its length written the shortest way and at most `max_payload` bytes:
// what takes nothing of the library's message state to read.
bool is_whole_text(const FrameHead& head, std::size_t max_payload);

// Unpredictable masking keys from the kernel's generator, a block at a time
// rather than one system call per frame.
class MaskKeys {
 public:
  MaskKey next();

 private:
  std::array<unsigned char, 1024> block_{};
  std::size_t used_ = 1024;
};

// The frames of a run of messages, as pieces of one gathered write: a header,
// then its part of the message (the messages must stay alive and untouched
// until the write has ended).
class FrameBatch {
 public:
  struct Piece {
    const void* data;
    std::size_t size;
  };

  // Appends `text` as one message, fragmented into frames of at most
  // `max_frame` bytes of payload; with `keys`, masked in place (the text no
  // longer holds the message afterwards).
  void add_text(std::string& text, MaskKeys* keys, std::size_t max_frame = kMaxFrameBytes);
  std::span<const Piece> pieces() const { return pieces_; }
  std::size_t bytes() const { return bytes_; }
  void clear();

 private:
  std::deque<FrameHeader> headers_;  // a deque: the pieces point into it
  std::vector<Piece> pieces_;
  std::size_t bytes_ = 0;
};

}  // namespace qm::ws
