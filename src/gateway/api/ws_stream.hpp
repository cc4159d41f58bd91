// The upgraded connection of one bridge as Beast models it. Included only by
// the local server's and the WebSocket session's sources.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>

namespace qm::gateway::api {

// Largest message accepted from a bridge, and largest frame sent or accepted.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;

struct WsStream {
  explicit WsStream(boost::beast::tcp_stream stream) : ws(std::move(stream)) {}
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
};

}  // namespace qm::gateway::api
