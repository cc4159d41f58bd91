/*
 * Checks WebSocket frame writing by reading the bytes back. The header and mask tests compare
 * bytes directly, while the batch test adds texts to a FrameBatch, joins its pieces into one
 * string with joined() and parses that with decode(). Because decode() works from the wire alone,
 * a wrong length or mask also upsets the frames after it. The last test draws keys one after
 * another and compares neighbours.
 */
#include "core/websocket_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::ws {
namespace {

struct Decoded {
  unsigned opcode;
  bool fin;
  bool masked;
  std::string payload;  // unmasked
};

// Reads frames back the way the peer does.
std::vector<Decoded> decode(const std::string& wire) {
  std::vector<Decoded> frames;
  std::size_t at = 0;
  while (at < wire.size()) {
    // at() throws on an index past the end, so a length that claims more than the wire holds fails
    // the test instead of reading foreign memory.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(wire.at(i)); };
    Decoded frame{byte(at) & 0x0Fu, (byte(at) & 0x80u) != 0, (byte(at + 1) & 0x80u) != 0, {}};
    EXPECT_EQ(byte(at) & 0x70u, 0u) << "reserved bits set";
    std::uint64_t size = byte(at + 1) & 0x7Fu;
    at += 2;
    // Lengths up to 125 stand in the second byte itself; 126 and 127 announce a big-endian length
    // of 2 or 8 bytes. For 65536 the second byte holds 127 and the eight bytes after it, 0 0 0 0 0
    // 1 0 0, fold to 65536.
    const int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (extra > 0) {
      size = 0;
      for (int i = 0; i < extra; ++i) size = size << 8 | byte(at++);
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (frame.masked) {
      for (auto& k : key) k = byte(at++);
    }
    // The key index counts from the start of this frame's payload, so each fragment of a message
    // begins again at key byte 0.
    for (std::uint64_t i = 0; i < size; ++i) frame.payload.push_back(static_cast<char>(byte(at++) ^ key[i % 4]));
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::string joined(const FrameBatch& batch) {
  std::string wire;
  for (const auto& piece : batch.pieces()) wire.append(static_cast<const char*>(piece.data), piece.size);
  EXPECT_EQ(wire.size(), batch.bytes());
  return wire;
}

TEST(WebSocketFrames, LengthsTakeTheShortestEncodingAndAMaskedFrameCarriesItsKey) {
  const MaskKey key{0xA1, 0xB2, 0xC3, 0xD4};
  struct Case {
    std::uint64_t size;
    std::vector<unsigned char> length_bytes;  // the second byte on, without the mask bit
  };
  // The sizes stand on both sides of each change of encoding, 125 and 126, then 65535 and 65536.
  // The last needs more than 32 bits: a length cut to 32 bits would come out as 5.
  const std::vector<Case> cases = {
      {0, {0}},
      {125, {125}},
      {126, {126, 0x00, 0x7E}},
      {65535, {126, 0xFF, 0xFF}},
      {65536, {127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {(1ull << 32) + 5, {127, 0, 0, 0, 0x01, 0, 0, 0, 0x05}},
  };
  for (const auto& c : cases) {
    for (const bool masked : {true, false}) {
      const auto header = frame_header(FrameKind::Text, true, c.size, masked ? &key : nullptr);
      std::vector<unsigned char> expected{0x81};
      expected.insert(expected.end(), c.length_bytes.begin(), c.length_bytes.end());
      if (masked) {
        // The mask bit shares its byte with the length, so 126 becomes 0xFE; the key follows the
        // last length byte.
        expected[1] |= 0x80;
        expected.insert(expected.end(), key.begin(), key.end());
      }
      EXPECT_EQ(std::vector<unsigned char>(header.bytes.begin(), header.bytes.begin() + header.size), expected)
          << c.size << (masked ? " masked" : " unmasked");
    }
  }
  EXPECT_EQ(frame_header(FrameKind::Continuation, false, 1, nullptr).bytes[0], 0x00);
}

TEST(WebSocketFrames, MaskingIsItsOwnInverseAtEveryLength) {
  const MaskKey key{0x01, 0x80, 0xFF, 0x37};
  // Lengths below, at and above 8 and 16 would show a slip where a mask applied in blocks passes
  // to the leftover bytes.
  for (std::size_t size : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 33u, 1000u}) {
    std::string original(size, '\0');
    for (std::size_t i = 0; i < size; ++i) original[i] = static_cast<char>(i * 31 + 7);
    std::string text = original;
    apply_mask(text.data(), text.size(), key);
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(text[i]), static_cast<unsigned char>(original[i]) ^ key[i % 4]) << size;
    }
    apply_mask(text.data(), text.size(), key);
    EXPECT_EQ(text, original);
  }
}

TEST(WebSocketFrames, ABatchIsEveryMessageInOrderFragmentedAboveTheFrameLimit) {
  struct Expected {
    unsigned opcode;
    bool fin;
    std::string payload;
  };
  const std::vector<std::string> originals{"{\"a\":1}", "", "0123456789ABC", "xyzwv"};
  const std::vector<Expected> expected = {
      {1, false, "{\"a\":"}, {0, true, "1}"},                      // 7 bytes: two frames
      {1, true, ""},                                               // empty: one empty frame
      {1, false, "01234"}, {0, false, "56789"}, {0, true, "ABC"},  // 13 bytes: three
      {1, true, "xyzwv"},                                          // exactly the limit: one
  };
  MaskKeys keys;
  for (MaskKeys* role : {&keys, static_cast<MaskKeys*>(nullptr)}) {
    // A fresh copy for each role, because masking for the client changes the texts in place and
    // the server's round would otherwise begin with altered ones.
    std::vector<std::string> texts = originals;
    FrameBatch batch;
    // With a limit of 5, the 7-byte text splits into 5 and 2, the 13-byte one into 5, 5 and 3.
    for (auto& text : texts) batch.add_text(text, role, 5);
    const auto frames = decode(joined(batch));
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].opcode, expected[i].opcode) << i;
      EXPECT_EQ(frames[i].fin, expected[i].fin) << i;
      EXPECT_EQ(frames[i].masked, role != nullptr) << i;
      EXPECT_EQ(frames[i].payload, expected[i].payload) << i;
    }
    // A client's are masked in place; a server's texts are untouched.
    EXPECT_EQ(texts[0] == originals[0], role == nullptr);

    batch.clear();
    EXPECT_EQ(batch.bytes(), 0u);
    EXPECT_TRUE(batch.pieces().empty());
  }
}

TEST(WebSocketFrames, KeysDifferFromFrameToFrameAcrossBlocks) {
  MaskKeys keys;
  std::vector<MaskKey> seen;
  for (int i = 0; i < 600; ++i) seen.push_back(keys.next());  // more than one block's worth
  std::size_t repeats = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) repeats += seen[i] == seen[i - 1] ? 1 : 0;
  EXPECT_EQ(repeats, 0u);
}

}  // namespace
}  // namespace qm::ws
