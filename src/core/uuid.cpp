#include "core/uuid.hpp"

#include "core/random.hpp"
#include "core/text.hpp"

#include <chrono>
#include <mutex>

namespace qm {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// State of the version 7 generator: the last millisecond used and the 74
// bits after it (12 of rand_a, 62 of rand_b), advanced by one for each id
// that falls into the same millisecond or into a clock step back.
struct V7State {
  std::mutex mutex;
  std::uint64_t millis = 0;
  std::uint16_t seq = 0;    // 12 bits
  std::uint64_t tail = 0;   // 62 bits
};

V7State& v7_state() {
  static V7State state;
  return state;
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::uint64_t Uuid::v7_unix_millis() const {
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | bytes[i];
  return ms;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

Uuid uuid_v4() {
  Uuid out;
  random_bytes(out.bytes.data(), out.bytes.size());
  out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0f) | 0x40);
  out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3f) | 0x80);
  return out;
}

Uuid uuid_v7() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::uint64_t now_ms = now < 0 ? 0 : static_cast<std::uint64_t>(now);

  V7State& s = v7_state();
  std::uint64_t ms;
  std::uint16_t seq;
  std::uint64_t tail;
  {
    std::lock_guard lock(s.mutex);
    if (now_ms > s.millis) {
      s.millis = now_ms;
      // The top bit of the sequence starts clear, leaving room for 2^73
      // increments within one millisecond before it spills into the next.
      s.seq = static_cast<std::uint16_t>(random_u64() & 0x07ff);
      s.tail = random_u64() & ((std::uint64_t{1} << 62) - 1);
    } else if (++s.tail == (std::uint64_t{1} << 62)) {
      s.tail = 0;
      if (++s.seq == (1u << 12)) {
        s.seq = 0;
        ++s.millis;
      }
    }
    ms = s.millis;
    seq = s.seq;
    tail = s.tail;
  }

  Uuid out;
  for (int i = 0; i < 6; ++i) out.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  out.bytes[6] = static_cast<std::uint8_t>(0x70 | (seq >> 8));
  out.bytes[7] = static_cast<std::uint8_t>(seq & 0xff);
  out.bytes[8] = static_cast<std::uint8_t>(0x80 | (tail >> 56));
  for (int i = 9; i < 16; ++i) out.bytes[i] = static_cast<std::uint8_t>(tail >> (8 * (15 - i)));
  return out;
}

}  // namespace qm
