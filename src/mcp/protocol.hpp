// MCP protocol revisions this library speaks.
#pragma once

#include <array>
#include <string_view>

namespace qm::mcp {

// The revision a client asks for in its initialize request.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

// Revisions a server may answer with, newest first. 2024-11-05 is still
// spoken by many stdio servers; everything this library asks of a server
// means the same in it.
inline constexpr std::array<std::string_view, 4> kSupportedProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                                "2025-03-26", "2024-11-05"};

bool is_supported_protocol_version(std::string_view version);

}  // namespace qm::mcp
