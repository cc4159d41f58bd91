// A bridge's own log notices ("log/message" notifications with params
// level, message and clientId) become log records under "client:<clientId>",
// one record per notice, at the notice's level. They never reach the proxy
// core and never wait behind a call.
#pragma once

#include "core/json/value.hpp"
#include "core/log.hpp"

#include <optional>
#include <string_view>

namespace qm::gateway::api {

// Whether `message` is a bridge's log notice.
bool is_bridge_log_message(const json::Value& message);

// The level of a notice in the bridge's own compact shape, found without a
// parse tree; nullopt for any other text (which must then be parsed).
std::optional<log::Level> plain_bridge_notice_level(std::string_view text);

// Writes the notice as one record of its own (nothing when its level is off).
void take_bridge_log_message(const json::Value& notification);

}  // namespace qm::gateway::api
