// One open bridge connection as the rest of the gateway sees it: its name,
// the sending end of its outbound queue, and whether it has ended. The
// connection's writer task drains the queue; every other part of the gateway
// sends through send_json_to_client. The session marks the end as soon as it
// has seen it, and the gateway's stop marks every connection's; the
// connection's proxy reads the mark before each server it starts, and waits
// for it while its servers connect, from any thread.
#pragma once

#include "core/async/channel.hpp"
#include "core/async/event.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace qm::gateway {

// Messages a connection's outbound queue holds before producers wait.
inline constexpr std::size_t kOutboundQueueCapacity = 32;

class WebSocketClient {
 public:
  WebSocketClient(std::string id, async::Sender<std::string> sender) : id(std::move(id)), sender(std::move(sender)) {}

  std::string id;                     // the connection_id, "rest-ws-<u64>"
  async::Sender<std::string> sender;  // one text frame per element

  // The connection has ended: nothing it sent from now on is handled, and
  // nothing started for it is kept. Any thread; once is enough.
  void end() {
    ended_.store(true, std::memory_order_release);
    ended_event_.set();
  }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // Returns once the connection has ended (at once when it has).
  async::Task<void> wait_ended() const { return ended_event_.wait(); }

  // Writes `value` as compact JSON and queues it as one text frame, waiting
  // while the queue is full. Errors: "JSON serialization error: {}", a text
  // longer than a bridge takes (64 MiB), or "Failed to send message: channel
  // closed" once the writer has gone.
  // Several tasks may send at once; the caller keeps the client alive until
  // the call returns.
  async::Task<Expected<void, std::string>> send_json_to_client(json::Value value);

 private:
  std::atomic<bool> ended_{false};  // read without a lock before each server start
  async::Event ended_event_;
};

// A client named `id` with a fresh outbound queue; the receiving end is the
// writer task's.
std::pair<std::shared_ptr<WebSocketClient>, async::Receiver<std::string>> make_websocket_client(std::string id);

}  // namespace qm::gateway
