/*
 * Turns a JSON value into one text frame and puts it on a connection's bounded outbound queue; the
 * factory makes that queue and splits its two ends between the client and the caller.
 */
#include "gateway/proxy/websocket_client.hpp"

#include "core/json/writer.hpp"
#include "core/websocket_limits.hpp"

#include <fmt/format.h>

#include <exception>

namespace qm::gateway {

async::Task<Expected<void, std::string>> WebSocketClient::send_json_to_client(json::Value value) {
  std::string text;
  try {
    json::write_compact(value, text);
  } catch (const std::exception& e) {
    co_return unexpected("JSON serialization error: " + std::string(e.what()));
  }
  value = nullptr;  // the text is all that travels on
  // The size is that of the serialized text, escapes included; exactly kMaxMessageBytes still
  // passes. Checking here means a refused message takes no queue slot.
  if (text.size() > qm::ws::kMaxMessageBytes) {
    co_return unexpected(fmt::format("the message of {} bytes is larger than a bridge takes", text.size()));
  }
  const bool queued = co_await sender.send(std::move(text));
  if (!queued) co_return unexpected(std::string("Failed to send message: channel closed"));
  co_return Expected<void, std::string>{};
}

std::pair<std::shared_ptr<WebSocketClient>, async::Receiver<std::string>> make_websocket_client(std::string id) {
  auto [sender, receiver] = async::channel<std::string>(kOutboundQueueCapacity);
  auto client = std::make_shared<WebSocketClient>(std::move(id), std::move(sender));
  return {std::move(client), std::move(receiver)};
}

}  // namespace qm::gateway
