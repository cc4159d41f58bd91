/*
 * Scans HTML text for the bodies of its script elements and turns a script's bytes into a quoted
 * SHA-256 source. The scan is a single forward pass: one position moves past comments, lookalike
 * tags and finished elements, and an unclosed construct ends it with the scripts found so far. The
 * results are views into the caller's HTML, which must outlive them.
 */
#include "desktop/shell/script_hashes.hpp"

#include "core/base64.hpp"
#include "core/crypto.hpp"

namespace qm::desktop::shell {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The position of `needle` (lower case) in `text` from `from`, ignoring ASCII case.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// True when the tag name that starts at `pos` ends there: "<script>" and
// "<script type=...>", not "<scripts>".
bool ends_tag_name(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const char c = text[pos];
  return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/';
}

}  // namespace

std::string script_hash_source(std::string_view script) {
  const auto digest = sha256(script);
  const std::string_view bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  return "'sha256-" + base64_encode(bytes) + "'";
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t open = find_nocase(html, "<script", pos);
    const std::size_t comment = html.find("<!--", pos);
    // Whichever comes first wins: "<!--<script>a</script>--><script>b</script>" yields only "b",
    // because the scan resumes after "-->".
    if (comment != std::string_view::npos && (open == std::string_view::npos || comment < open)) {
      const std::size_t end = html.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (open == std::string_view::npos) break;
    if (!ends_tag_name(html, open + 7)) {
      pos = open + 7;
      continue;
    }
    const std::size_t tag_end = html.find('>', open + 7);
    if (tag_end == std::string_view::npos) break;
    std::size_t close = find_nocase(html, "</script", tag_end + 1);
    // A longer name such as "</scripts>" inside the script's text does not close the element, so
    // the search goes on behind it.
    while (close != std::string_view::npos && !ends_tag_name(html, close + 8)) {
      close = find_nocase(html, "</script", close + 8);
    }
    if (close == std::string_view::npos) break;
    // For "<script>a()</script>" tag_end is 7 and close is 11, so this takes 3 bytes from position
    // 8: "a()". Whitespace is kept, since one changed byte gives another hash.
    const std::string_view text = html.substr(tag_end + 1, close - tag_end - 1);
    if (!text.empty()) out.push_back(text);
    pos = close + 8;
  }
  return out;
}

}  // namespace qm::desktop::shell
