/*
 * Accepts a version only when it matches a listed revision character for character; an empty one
 * fails.
 */
#include "mcp/protocol.hpp"

#include <algorithm>

namespace qm::mcp {

bool is_supported_protocol_version(std::string_view version) {
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), version) !=
         kSupportedProtocolVersions.end();
}

}  // namespace qm::mcp
