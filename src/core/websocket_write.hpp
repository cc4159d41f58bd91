// Writing one text message on a WebSocket, the same way on both ends of the
// loopback connection. Includes Beast: only for sources that use it already.
#pragma once

#include "core/websocket_limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string_view>

namespace qm::ws {

using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Sends `text` as one text message: one frame up to kMaxFrameBytes, longer
// ones as a sequence of frames of at most that size. The stream must have
// automatic fragmenting off. `text` must stay alive until this completes.
boost::asio::awaitable<boost::system::error_code> write_text_message(Stream& ws, std::string_view text);

}  // namespace qm::ws
