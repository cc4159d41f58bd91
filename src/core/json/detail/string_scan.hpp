// Scanning helpers shared by the JSON reader and writers.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm::json::detail {

// True for the bytes a JSON string can hold as they are: printable ASCII
// other than '"' and '\\'.
inline bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Advances `p` past the leading run of plain ASCII bytes, eight at a time.
inline const char* skip_plain_ascii(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // Some high bit is set when a byte is below 0x20, a quote, a backslash or
    // not ASCII (the classic "has zero byte" / "has byte less than" tests).
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
    const std::uint64_t is_quote = (quote - kOnes) & ~quote;
    const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
    if ((below_space | is_quote | is_backslash | w) & kHigh) break;
    p += 8;
  }
  while (p < end && is_plain_ascii(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Decodes the UTF-8 sequence at `p` (a byte of 0x80 or more). Returns the
// code point and sets `next` past it, or returns a negative value and sets
// `next` past the longest prefix that could have begun a valid sequence.
inline std::int32_t next_utf8(const char* p, const char* end, const char*& next) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(p);
  const auto length = static_cast<std::int32_t>(end - p > 4 ? 4 : end - p);
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, length, c);
  next = p + i;
  return c;
}

}  // namespace qm::json::detail
