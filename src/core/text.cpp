/*
 * Checks, repairs, escapes and splits byte strings that may or may not be valid UTF-8. Work on
 * whole code points goes through next_code_point, which reports a broken sequence and still moves
 * past it; the control-character, percent and ASCII functions look at single bytes instead.
 * Nothing here keeps state between calls. Functions that return std::string_view hand out parts of
 * the caller's text, so that text must outlive the result.
 */
#include "core/text.hpp"

#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace qm {

namespace {

bool is_white_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the code point at `i`, advancing it; U+FFFD for an invalid sequence.
UChar32 next_code_point(std::string_view text, std::size_t& i, bool& valid) {
  UChar32 c;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t pos = static_cast<int32_t>(i);
  // U8_NEXT takes signed 32-bit offsets and consumes at least one byte even when the sequence is
  // broken, so the loops that call this function end. It leaves `c` negative for a broken
  // sequence, which keeps that case apart from a U+FFFD truly present in the text. The caller must
  // pass an `i` below the size.
  U8_NEXT(s, pos, static_cast<int32_t>(text.size()), c);
  i = static_cast<std::size_t>(pos);
  valid = c >= 0;
  return valid ? c : 0xfffd;
}

// The code points that debug_quote escapes besides those it names: the
// unprintable ones and those that extend a grapheme, as ICU classes them
// (written from ICU at build time, so that no program needs ICU for this).
struct CodeRange {
  UChar32 first;
  UChar32 last;
};
constexpr CodeRange kEscapedRanges[] = {
#include "core/debug_escapes.inc"
};

bool is_escaped(UChar32 c) {
  // Finds the first range that begins after `c`; the range before it is then the sole candidate.
  // This holds while the table is sorted and its ranges do not overlap. When `c` lies before the
  // first range there is no earlier one to look at, hence the test against begin.
  const auto* after = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), c,
                                       [](UChar32 value, const CodeRange& range) { return value < range.first; });
  return after != std::begin(kEscapedRanges) && c <= std::prev(after)->last;
}

void append_utf8(UChar32 c, std::string& out) {
  char buffer[4];
  int32_t length = 0;
  [[maybe_unused]] UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, 4, c, error);
  out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    bool valid;
    if (!is_white_space(next_code_point(text, i, valid)) || !valid) return false;
  }
  return true;
}

namespace {
// The length of the control character at `i` (1, or 2 for a C1 character in
// UTF-8), or 0.
std::size_t control_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  // UTF-8 writes U+0080 to U+009F as C2 80 to C2 9F. Other characters led by C2, such as the
  // no-break space C2 A0, give 0.
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}
}  // namespace

bool has_control_characters(std::string_view text) {
  // Stepping one byte at a time cannot misfire inside a valid multi-byte character: its later
  // bytes are 0x80 or above, and C2 is never among them.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_length(text, i) != 0) return true;
  }
  return false;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = control_length(text, i);
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    // The second byte of a C1 character equals its code point: C2 85 is U+0085.
    const unsigned code =
        length == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i + 1]);
    switch (code) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += fmt::format("\\u{{{:x}}}", code);
    }
    i += length;
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    bool valid;
    UChar32 c = next_code_point(text, i, valid);
    switch (c) {
      // `continue` inside the switch goes on with the outer loop; next_code_point has already
      // moved `i` past the character.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_escaped(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
    } else if (valid) {
      out.append(text.substr(start, i - start));
    } else {
      // A broken sequence shows as U+FFFD itself, so the quoted text no longer tells which bytes
      // stood there.
      append_utf8(c, out);
    }
  }
  out.push_back('"');
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII fast path.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    bool valid;
    next_code_point(text, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t start = i;
    bool valid;
    next_code_point(text, i, valid);
    if (valid)
      out.append(text.substr(start, i - start));
    else
      out += "\xef\xbf\xbd";
  }
  return out;
}

std::vector<std::string_view> replaced_sequences(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool valid;
    // Compares with U+FFFD rather than testing `valid`, so that a U+FFFD already in the text is
    // recorded too. Without that the list would fall out of step with the U+FFFDs in the output of
    // to_valid_utf8.
    if (next_code_point(text, i, valid) == 0xfffd) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned, so that the shift below gives an index from 0 to 15.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // A decoded character is not looked at again: "%2541" gives "%41", and "%2B" gives "+"
        // even with plus_as_space.
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    // A "%" without two hex digits after it is copied alone and the scan resumes at the very next
    // character, so "%%41" gives "%A".
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Zero is a multiple of everything, so it is ruled out to read "0 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  // Without this return, npos would be passed to substr as an offset, for which it throws.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    // With no separator left, `at` is npos and substr takes the whole remainder. Even an empty
    // text therefore yields one empty part, and callers may use back() unchecked.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace qm
