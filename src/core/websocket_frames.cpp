/*
 * Builds and reads WebSocket frame headers and turns messages into a list of memory pieces for one
 * gathered write. On the way out, add_text() cuts a message into frames, takes a fresh key for
 * each from MaskKeys when masking, lets frame_header() encode the header and apply_mask() scramble
 * the payload where it lies. On the way in, read_frame_head() decodes a header, and frame_bytes()
 * and is_whole_text() answer questions about the result.
 */
#include "core/websocket_frames.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qm::ws {

// The payload length picks the header's form: below 126 it sits in the second byte, up to 65535 in
// two bytes after the marker 126, beyond that in eight after 127, high byte first. A masked
// payload of 300 bytes gives 126, then 0x01 0x2C, then the key: size 8.
FrameHeader frame_header(FrameKind kind, bool fin, std::uint64_t payload_bytes, const MaskKey* key) {
  FrameHeader header;
  auto& b = header.bytes;
  const unsigned char mask_bit = key ? 0x80 : 0x00;
  b[0] = static_cast<unsigned char>((fin ? 0x80 : 0x00) | static_cast<unsigned char>(kind));
  std::size_t at = 2;
  if (payload_bytes < 126) {
    b[1] = static_cast<unsigned char>(mask_bit | payload_bytes);
  } else if (payload_bytes <= 0xFFFF) {
    b[1] = mask_bit | 126;
    b[2] = static_cast<unsigned char>(payload_bytes >> 8);
    b[3] = static_cast<unsigned char>(payload_bytes);
    at = 4;
  } else {
    b[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<unsigned char>(payload_bytes >> (56 - 8 * i));
    at = 10;
  }
  header.size = at;
  if (key) {
    std::copy(key->begin(), key->end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    header.size += key->size();
  }
  return header;
}

void apply_mask(char* data, std::size_t size, const MaskKey& key) {
  std::size_t i = 0;
  if (size >= 16) {
    // Eight bytes at a time: the key repeats every four, so a word of it
    // lines up with every word-sized step from the start.
    std::uint64_t word_key = 0;
    unsigned char eight[8];
    for (int k = 0; k < 8; ++k) eight[k] = key[k % 4];
    std::memcpy(&word_key, eight, 8);
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      word ^= word_key;
      std::memcpy(data + i, &word, 8);
    }
  }
  // The words covered a multiple of four bytes, so i % 4 carries on at the right key byte: with 19
  // bytes, the loop above ends at 16 and the last three take key[0] to key[2].
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ static_cast<char>(key[i % 4]));
}

std::optional<FrameHead> read_frame_head(std::span<const unsigned char> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  FrameHead head;
  head.first = bytes[0];
  head.masked = (bytes[1] & 0x80) != 0;
  const unsigned length = bytes[1] & 0x7f;
  const std::size_t length_bytes = length == 126 ? 2 : length == 127 ? 8 : 0;
  // The second byte alone fixes the header's full size, so nothing past it is read until that many
  // bytes are there.
  head.header_bytes = 2 + length_bytes + (head.masked ? 4 : 0);
  if (bytes.size() < head.header_bytes) return std::nullopt;
  if (length_bytes == 0) {
    head.payload_bytes = length;
  } else {
    for (std::size_t i = 0; i < length_bytes; ++i) head.payload_bytes = (head.payload_bytes << 8) | bytes[2 + i];
    // A length of 100 sent in the two-byte form gives false here, since it would have fitted in
    // seven bits.
    head.shortest_length = head.payload_bytes >= (length_bytes == 2 ? 126u : 65536u);
  }
  if (head.masked) std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(2 + length_bytes), 4, head.key.begin());
  return head;
}

std::size_t frame_bytes(const FrameHead& head) {
  // The length comes from the peer and can be near 2^64, so the sum is capped instead of wrapping
  // round to a small number.
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  return head.payload_bytes > most - head.header_bytes ? most
                                                       : head.header_bytes + static_cast<std::size_t>(head.payload_bytes);
}

bool is_whole_text(const FrameHead& head, std::size_t max_payload) {
  // Comparing the whole byte with 0x81 tests FIN, the reserved bits and the opcode at once.
  return head.first == (0x80 | static_cast<unsigned char>(FrameKind::Text)) && head.shortest_length &&
         head.payload_bytes <= max_payload;
}

MaskKey MaskKeys::next() {
  // One block serves 256 keys. used_ starts at the block's size, so the first call fills it.
  if (used_ + 4 > block_.size()) {
    // The kernel's generator: the bridge links no cryptographic library.
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until the block is full.
    while (filled < block_.size()) {
      const ssize_t n = ::getrandom(block_.data() + filled, block_.size() - filled, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) std::abort();  // no source of unpredictable keys at all
      filled += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }
  MaskKey key;
  std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), 4, key.begin());
  used_ += 4;
  return key;
}

void FrameBatch::add_text(std::string& text, MaskKeys* keys, std::size_t max_frame) {
  // A limit of zero would never advance the offset.
  max_frame = std::max<std::size_t>(max_frame, 1);
  std::size_t offset = 0;
  // The body runs once even for an empty text, which goes out as a lone header with FIN set. Five
  // bytes with a limit of 2 become frames of 2, 2 and 1: Text, then two Continuations, FIN on the
  // last.
  do {
    const std::size_t size = std::min(max_frame, text.size() - offset);
    const bool fin = offset + size == text.size();
    MaskKey key{};
    if (keys) key = keys->next();
    const auto& header = headers_.emplace_back(
        frame_header(offset == 0 ? FrameKind::Text : FrameKind::Continuation, fin, size, keys ? &key : nullptr));
    pieces_.push_back({header.bytes.data(), header.size});
    if (size > 0) {
      if (keys) apply_mask(text.data() + offset, size, key);
      pieces_.push_back({text.data() + offset, size});
    }
    bytes_ += header.size + size;
    offset += size;
  } while (offset < text.size());
}

void FrameBatch::clear() {
  headers_.clear();
  pieces_.clear();
  bytes_ = 0;
}

}  // namespace qm::ws
