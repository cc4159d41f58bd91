#include "connector/outbound.hpp"

#include "connector/ws_connection.hpp"
#include "core/async/task_set.hpp"
#include "core/websocket_limits.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

namespace qm::connector {

namespace {

std::size_t text_bytes(const OutboundMessage& message) { return message.is_notice ? 0 : message.text.size(); }

// Tells the writer, after `hold`, that the notices it holds are due.
async::Task<void> hold_over_after(OutboundSender sender, async::Clock::duration hold) {
  co_await async::sleep_for(hold);
  const bool queued = co_await sender.send(OutboundMessage::hold_over());
  (void)queued;  // a closed queue has no writer left to tell
}

}  // namespace

std::pair<OutboundSender, OutboundReceiver> make_outbound_channel() {
  return async::channel<OutboundMessage>(kOutboundCapacity, kOutboundBytes, text_bytes);
}

async::Task<void> outbound_writer_task(OutboundReceiver queue, std::shared_ptr<WsConnection> ws,
                                       async::Clock::duration notice_hold) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<OutboundMessage> burst;  // the next write's messages, the notices held first
  std::vector<std::string> texts;
  // One wait runs while notices are held: notices held after it began go
  // when it ends at the latest, so each waits at most notice_hold.
  async::TaskHandle hold_over;
  bool holding = false;
  for (;;) {
    // Not in the loop's condition: g++ 12 mishandles a variable declared there by co_await.
    std::optional<OutboundMessage> next = co_await queue.recv(async::Resume::InPlace);
    const bool ended = !next;  // closed and drained: what is held goes, then the task ends
    bool close = false;
    bool due = ended;
    // What was queued behind it goes in the same write.
    for (; next; next = queue.try_recv()) {
      if (next->is_hold_over) {
        holding = false;
        due = true;
        continue;
      }
      if (next->close) {
        close = true;
        due = true;
        break;
      }
      due = due || !next->is_notice;
      burst.push_back(std::move(*next));
      if (burst.size() == qm::ws::kBatchTexts) {
        due = true;
        break;
      }
    }
    if (!due) {
      if (!holding) {
        holding = true;
        hold_over = async::spawn(executor, hold_over_after(queue.sender(), notice_hold), "notice hold");
      }
      continue;
    }
    texts.clear();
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
    if (ended) co_return;
  }
}

}  // namespace qm::connector
