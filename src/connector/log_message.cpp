/*
 * Builds the notification text through `bridge_notice::write` and tries to queue it as a notice,
 * ignoring the result, so callers never learn whether it was queued.
 */
#include "connector/log_message.hpp"

#include "core/bridge_notice.hpp"

namespace qm::connector {

std::string log_notification(std::string_view client_id, std::string_view level, std::string_view message) {
  return bridge_notice::write(client_id, level, message);
}

void send_log_message(OutboundSender& sender, std::string_view client_id, std::string_view level,
                      std::string_view message) {
  (void)sender.try_send(OutboundMessage::notice(log_notification(client_id, level, message)));
}

}  // namespace qm::connector
