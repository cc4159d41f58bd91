// One open bridge connection as the rest of the gateway sees it: its name and
// the sending end of its outbound queue. The connection's writer task drains
// the queue; every other part of the gateway sends through
// send_json_to_client.
#pragma once

#include "core/async/channel.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace qm::gateway {

// Messages a connection's outbound queue holds before producers wait.
inline constexpr std::size_t kOutboundQueueCapacity = 32;

class WebSocketClient {
 public:
  std::string id;                     // the connection_id, "rest-ws-<u64>"
  async::Sender<std::string> sender;  // one text frame per element

  // Writes `value` as compact JSON and queues it as one text frame, waiting
  // while the queue is full. Errors: "JSON serialization error: {}", a text
  // longer than a bridge takes (64 MiB), or "Failed to send message: channel
  // closed" once the writer has gone.
  // Several tasks may send at once; the caller keeps the client alive until
  // the call returns.
  async::Task<Expected<void, std::string>> send_json_to_client(json::Value value);
};

// A client named `id` with a fresh outbound queue; the receiving end is the
// writer task's.
std::pair<std::shared_ptr<WebSocketClient>, async::Receiver<std::string>> make_websocket_client(std::string id);

}  // namespace qm::gateway
