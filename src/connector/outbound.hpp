// Everything the bridge sends to the gateway goes through one bounded FIFO
// queue (100 messages, of which the forwarded ones hold at most 8 MiB of
// text) and leaves it through one writer task, which alone writes to the
// WebSocket.
//
// The bridge's own notices do not go alone at once: they wait for the next
// message (a forwarded line, the close) and go in its write, or, when none
// comes, go after at most kNoticeHold. So each call's "Received from
// WebSocket" rides with the next line instead of waking the gateway for
// itself. The order of everything queued is kept.
#pragma once

#include "connector/line_budget.hpp"
#include "core/async/channel.hpp"
#include "core/async/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qm::connector {

class WsConnection;

struct OutboundMessage {
  // Not an aggregate on purpose: g++ 12 corrupts an aggregate temporary
  // passed by value to a coroutine (co_await send(OutboundMessage{...})).
  explicit OutboundMessage(std::string json_text) : text(std::move(json_text)) {}
  // The last message of a run: the writer ends the connection with a normal
  // close instead of sending text.
  static OutboundMessage close_message() {
    OutboundMessage message{std::string()};
    message.close = true;
    return message;
  }
  // One of the bridge's own log notices: bounded by the number of messages
  // only, so that a large message waiting in the queue never crowds it out.
  static OutboundMessage notice(std::string json_text) {
    OutboundMessage message{std::move(json_text)};
    message.is_notice = true;
    return message;
  }
  // The writer's own mark that the notices it holds are due; sends nothing.
  static OutboundMessage hold_over() {
    OutboundMessage message{std::string()};
    message.is_hold_over = true;
    return message;
  }

  std::string text;  // one complete JSON text, sent as one text message
  HeldBytes held;    // of the line budget, for a forwarded line: given back once it is sent
  bool close = false;
  bool is_notice = false;
  bool is_hold_over = false;
};

inline constexpr std::size_t kOutboundCapacity = 100;
// The longest a notice waits for a message to go with.
inline constexpr auto kNoticeHold = std::chrono::milliseconds(50);
// A longer message still goes, alone.
inline constexpr std::size_t kOutboundBytes = 8 * 1024 * 1024;

using OutboundSender = async::Sender<OutboundMessage>;
using OutboundReceiver = async::Receiver<OutboundMessage>;

std::pair<OutboundSender, OutboundReceiver> make_outbound_channel();

// Sends the queued messages in order, each as one text message, those queued
// at once in one write, notices held for at most `notice_hold` (see above),
// until the queue is closed and drained, a close message is taken, or a send
// fails (then the messages of that write are lost and the task ends without a
// report). Ending drops the receiver, which closes the queue for every
// sender. Resumes inside the send of a message that finds it idle: a
// forwarded line is written in its sender's turn.
async::Task<void> outbound_writer_task(OutboundReceiver queue, std::shared_ptr<WsConnection> ws,
                                       async::Clock::duration notice_hold = kNoticeHold);

}  // namespace qm::connector
