/*
 * Sends text messages by one of two routes. write_texts() frames a whole run itself and hands it
 * to the gate when no other write is under way; otherwise it passes each text to
 * write_text_message(), which goes through the library. Both stop at the first error and return
 * it.
 */
#include "core/websocket_write.hpp"

namespace qm::ws {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> write_text_message(Stream& ws, std::string_view text) {
  ws.text(true);
  boost::system::error_code ec;
  if (text.size() <= kMaxFrameBytes) {
    co_await ws.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  // With automatic fragmenting off, each partial write is one whole frame.
  for (std::size_t offset = 0; offset < text.size();) {
    // A text of 40 MiB goes out as 16, 16 and 8, with last true only for the third.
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

asio::awaitable<boost::system::error_code> write_texts(Stream& ws, std::span<std::string> texts, TextWriter& writer) {
  auto& gate = ws.next_layer();
  if (!gate.may_write_own()) {
    for (const std::string& text : texts) {
      const boost::system::error_code ec = co_await write_text_message(ws, text);
      if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
  }
  // The writer still holds the previous call's pieces, which would be sent again.
  writer.batch.clear();
  writer.buffers.clear();
  for (std::string& text : texts) writer.batch.add_text(text, writer.keys);
  // These buffers point into both the batch's headers and the texts, so neither may change until
  // write_own() has ended.
  for (const auto& piece : writer.batch.pieces()) writer.buffers.emplace_back(piece.data, piece.size);
  co_return co_await gate.write_own(writer.buffers);
}

}  // namespace qm::ws
