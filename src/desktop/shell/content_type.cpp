/*
 * Takes the text after the last dot of the path's last segment, lower-cases it and scans a fixed
 * table; the result views a string literal, so it never expires.
 */
#include "desktop/shell/content_type.hpp"

#include "core/text.hpp"

#include <array>
#include <utility>

namespace qm::desktop::shell {

std::string_view content_type_for(std::string_view path) {
  static constexpr auto kTypes = std::to_array<std::pair<std::string_view, std::string_view>>({
      {"css", "text/css; charset=utf-8"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  });
  const auto slash = path.rfind('/');
  // Only the last segment counts: in "/v1.2/readme" the dot belongs to a folder, so "readme" gets
  // the fallback type.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name whose only dot comes first has no extension: "/.json" falls back, but "/.a.json" is
  // JSON. A trailing dot leaves an empty extension, which matches no entry.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string extension = ascii_lower(name.substr(dot + 1));
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace qm::desktop::shell
