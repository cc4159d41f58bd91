// The upgraded connection of one bridge as Beast models it. Included only by
// the local server's and the WebSocket session's sources.
#pragma once

#include "core/websocket_write.hpp"

namespace qm::gateway::api {

struct WsStream {
  explicit WsStream(boost::beast::tcp_stream stream) : ws(std::move(stream)) {}
  qm::ws::Stream ws;
};

}  // namespace qm::gateway::api
