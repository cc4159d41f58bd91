#include "connector/log_message.hpp"

#include "core/json/writer.hpp"

namespace qm::connector {

std::string log_notification(std::string_view client_id, std::string_view level, std::string_view message) {
  // Keys in byte order, as a key-ordered map writes them.
  std::string out;
  out.reserve(80 + client_id.size() + message.size());
  out += R"({"jsonrpc":"2.0","method":"log/message","params":{"clientId":)";
  json::write_string(client_id, out);
  out += R"(,"level":)";
  json::write_string(level, out);
  out += R"(,"message":)";
  json::write_string(message, out);
  out += "}}";
  return out;
}

void send_log_message(OutboundSender& sender, std::string_view client_id, std::string_view level,
                      std::string_view message) {
  (void)sender.try_send(OutboundMessage::notice(log_notification(client_id, level, message)));
}

}  // namespace qm::connector
