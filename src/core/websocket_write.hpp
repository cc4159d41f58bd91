// Writing text messages on a WebSocket, the same way on both ends of the
// loopback connection. Includes Beast: only for sources that use it already.
#pragma once

#include "core/websocket_frames.hpp"
#include "core/websocket_gate.hpp"
#include "core/websocket_limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ws {

using Stream = boost::beast::websocket::stream<GatedStream>;

// Sends `text` as one text message through the library: one frame up to
// kMaxFrameBytes, longer ones as a sequence of frames of at most that size.
// The stream must have automatic fragmenting off. `text` must stay alive
// until this completes.
boost::asio::awaitable<boost::system::error_code> write_text_message(Stream& ws, std::string_view text);

// What write_texts() reuses from one call to the next.
struct TextWriter {
  explicit TextWriter(MaskKeys* mask_keys) : keys(mask_keys) {}
  MaskKeys* keys;  // a client's, whose frames are masked; null for a server
  FrameBatch batch;
  std::vector<boost::asio::const_buffer> buffers;
};

// Sends each text as one text message, in order: in one gathered write when
// no control frame of the library is on its way (and at once, without a
// suspension, when the socket takes it all), else one by one through the
// library, which orders them behind it. A client's texts are masked in place,
// so their content is gone afterwards.
boost::asio::awaitable<boost::system::error_code> write_texts(Stream& ws, std::span<std::string> texts,
                                                              TextWriter& writer);

}  // namespace qm::ws
