// The bridge's log line as it travels to the gateway: one "log/message"
// notification in a fixed shape, keys in byte order,
//   {"jsonrpc":"2.0","method":"log/message","params":{"clientId":…,"level":…,"message":…}}
// written by the bridge and recognised by the gateway without a parse tree
// when its log would drop the record anyway.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::bridge_notice {

inline constexpr std::string_view kMethod = "log/message";

// The notification's text.
std::string write(std::string_view client_id, std::string_view level, std::string_view message);

// The level text of a notice in exactly the shape write() makes with plain
// strings (printable ASCII, no escapes), maybe followed by white space;
// nullopt for any other text, which then needs a full parse.
std::optional<std::string_view> plain_level(std::string_view text);

}  // namespace qm::bridge_notice
