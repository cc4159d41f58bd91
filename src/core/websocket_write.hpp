// Writing one text message on a WebSocket, the same way on both ends of the
// loopback connection. Includes Beast: only for sources that use it already.
#pragma once

#include "core/websocket_limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <string_view>

namespace qm::ws {

using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Sends `text` as one text message: one frame up to kMaxFrameBytes, longer
// ones as a sequence of frames of at most that size. The stream must have
// automatic fragmenting off. `text` must stay alive until this completes.
template <class WebSocket>
boost::asio::awaitable<boost::system::error_code> write_text_message(WebSocket& ws, std::string_view text) {
  namespace asio = boost::asio;
  ws.text(true);
  boost::system::error_code ec;
  if (text.size() <= kMaxFrameBytes) {
    co_await ws.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  // With automatic fragmenting off, each partial write is one whole frame.
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t size = std::min(kMaxFrameBytes, text.size() - offset);
    const bool last = offset + size == text.size();
    const std::size_t written = co_await ws.async_write_some(last, asio::buffer(text.data() + offset, size),
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    if (written != size) co_return asio::error::make_error_code(asio::error::connection_aborted);
    offset += size;
  }
  co_return ec;
}

}  // namespace qm::ws
