#include "connector/outbound.hpp"

#include "connector/ws_connection.hpp"

namespace qm::connector {

namespace {

std::size_t text_bytes(const OutboundMessage& message) { return message.is_notice ? 0 : message.text.size(); }

}  // namespace

std::pair<OutboundSender, OutboundReceiver> make_outbound_channel() {
  return async::channel<OutboundMessage>(kOutboundCapacity, kOutboundBytes, text_bytes);
}

async::Task<void> outbound_writer_task(OutboundReceiver queue, std::shared_ptr<WsConnection> ws) {
  for (;;) {
    // Not in the loop's condition: g++ 12 mishandles a variable declared there by co_await.
    std::optional<OutboundMessage> message = co_await queue.recv();
    if (!message) co_return;
    if (message->close) {
      co_await ws->close();
      co_return;
    }
    const bool sent = co_await ws->send_text(std::move(message->text));
    if (!sent) co_return;
  }
}

}  // namespace qm::connector
