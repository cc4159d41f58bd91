/*
 * Builds the header value by walking a directive list and closing it with a script-src made from
 * the given hash-sources. The shorter overload passes in the fixed production list, while the
 * development server passes a changed copy of it.
 */
#include "desktop/shell/content_security_policy.hpp"

#include <array>

namespace qm::desktop::shell {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kProductionPolicy{{
    {"base-uri", "'none'"},
    {"connect-src", "ipc: http://ipc.localhost"},
    {"default-src", "'self'"},
    {"frame-ancestors", "'none'"},
    {"img-src", "'self' asset: http://asset.localhost data:"},
    {"object-src", "'none'"},
    {"style-src", "'self' 'unsafe-inline'"},
}};

}  // namespace

// The span views static storage, so callers may keep it and its text for the program's whole life.
PolicyDirectives production_policy() { return kProductionPolicy; }

std::string content_security_policy(std::span<const std::string_view> script_hash_sources) {
  return content_security_policy(kProductionPolicy, script_hash_sources);
}

std::string content_security_policy(PolicyDirectives policy, std::span<const std::string_view> script_hash_sources) {
  std::string out;
  for (const auto& [directive, sources] : policy) {
    // Each directive brings its own "; ", so script-src can follow directly and the value ends
    // without a separator.
    out.append(directive).append(" ").append(sources).append("; ");
  }
  out.append("script-src 'self'");
  for (auto source : script_hash_sources) out.append(" ").append(source);
  return out;
}

}  // namespace qm::desktop::shell
