// The bridge's only logging: each line becomes a "log/message" notification
// on the outbound queue, which the gateway records under "client:<id>".
#pragma once

#include "connector/outbound.hpp"

#include <string>
#include <string_view>

namespace qm::connector {

namespace level {
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kDebug = "debug";
inline constexpr std::string_view kError = "error";
}  // namespace level

// {"jsonrpc":"2.0","method":"log/message","params":{"clientId":..,"level":..,"message":..}}
std::string log_notification(std::string_view client_id, std::string_view level, std::string_view message);

// Queues the notification without waiting: log lines are best effort, so one
// that finds the queue full or closed is dropped. Waiting for room here could
// hold the relay up while the gateway waits for the bridge.
void send_log_message(OutboundSender& sender, std::string_view client_id, std::string_view level,
                      std::string_view message);

}  // namespace qm::connector
