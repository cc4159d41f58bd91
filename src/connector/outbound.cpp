#include "connector/outbound.hpp"

#include "connector/ws_connection.hpp"
#include "core/websocket_limits.hpp"

#include <vector>

namespace qm::connector {

namespace {

std::size_t text_bytes(const OutboundMessage& message) { return message.is_notice ? 0 : message.text.size(); }

}  // namespace

std::pair<OutboundSender, OutboundReceiver> make_outbound_channel() {
  return async::channel<OutboundMessage>(kOutboundCapacity, kOutboundBytes, text_bytes);
}

async::Task<void> outbound_writer_task(OutboundReceiver queue, std::shared_ptr<WsConnection> ws) {
  std::vector<OutboundMessage> burst;
  std::vector<std::string> texts;
  for (;;) {
    // Not in the loop's condition: g++ 12 mishandles a variable declared there by co_await.
    std::optional<OutboundMessage> first = co_await queue.recv();
    if (!first) co_return;
    // What was queued behind it goes in the same write: a forwarded line
    // comes with its notices.
    burst.clear();
    texts.clear();
    bool close = false;
    for (std::optional<OutboundMessage> next = std::move(first); next; next = queue.try_recv()) {
      if (next->close) {
        close = true;
        break;
      }
      burst.push_back(std::move(*next));
      if (burst.size() == qm::ws::kBatchTexts) break;
    }
    for (auto& message : burst) texts.push_back(std::move(message.text));
    if (!texts.empty()) {
      const bool sent = co_await ws->send_texts(texts);
      if (!sent) co_return;
    }
    // Their room of the line budget is given back only now that they are sent.
    burst.clear();
    if (close) {
      co_await ws->close();
      co_return;
    }
  }
}

}  // namespace qm::connector
