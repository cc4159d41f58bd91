/*
 * Shares one TCP socket between our gathered writes and the WebSocket library, and takes whole
 * text messages out of a read buffer. A reader calls next_message() and, when told More, fill()
 * before asking again; whatever is not a plain text frame is left in the buffer for the library.
 * While write_own() waits for the rest of a partial write, own_writing_ holds the library's writes
 * at the gate.
 */
#include "core/websocket_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>

namespace qm::ws {

namespace asio = boost::asio;

async::Task<boost::system::error_code> GatedStream::write_own(std::vector<asio::const_buffer>& buffers) {
  auto& socket = next_.socket();
  boost::system::error_code ec;
  // write_some() below must return at once when the socket is full, not block the thread.
  if (!non_blocking_) {
    socket.non_blocking(true, ec);
    if (ec) co_return ec;
    non_blocking_ = true;
  }
  const std::size_t total = asio::buffer_size(buffers);
  std::size_t written = socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    written = 0;
  }
  if (ec || written == total) co_return ec;

  // The socket took part of it: the rest goes before anything else.
  own_writing_ = true;
  // Finds where the socket stopped: with buffers of 10 and 100 bytes and 30 written, the first is
  // dropped and the second loses 20, leaving 80.
  std::size_t skip = written;
  auto first = buffers.begin();
  while (skip >= first->size()) {
    skip -= first->size();
    ++first;
  }
  *first += skip;
  std::vector<asio::const_buffer> rest(first, buffers.end());
  auto alive = alive_;
  co_await asio::async_write(socket, rest, asio::redirect_error(asio::use_awaitable, ec));
  // The stream may have been destroyed during the wait; the local copy of alive_ outlives it, and
  // no member may be touched then.
  if (!*alive) co_return ec;
  own_writing_ = false;
  gate_.cancel();
  co_return ec;
}

void GatedStream::read_emptying() {
  if (!reads_) reads_.emplace(next_.socket());
}

void GatedStream::read_through_buffer(bool masked_frames, std::size_t max_message) {
  read_emptying();
  buffered_ = true;
  masked_frames_ = masked_frames;
  max_message_ = max_message;
}

GatedStream::Head GatedStream::next_message(std::string_view& text) {
  // The last message is dropped only now, because the caller's view pointed into the buffer until
  // this call.
  if (taken_ > 0) {
    in_.consume(std::exchange(taken_, 0));
    if (in_.size() == 0 && in_.capacity() > kKeptReadBytes) in_.shrink_to_fit();
  }
  if (library_owed_ > 0) return Head::Library;  // the library stopped inside a frame
  const auto head = read_frame_head(buffered());
  // After a read error no more bytes will come, so an incomplete frame goes to the library, not
  // back to fill().
  if (!head) return read_error_ ? Head::Library : Head::More;
  if (!is_whole_text(*head, max_message_) || head->masked != masked_frames_) return Head::Library;
  const std::size_t whole = frame_bytes(*head);
  if (in_.size() < whole) return read_error_ ? Head::Library : Head::More;
  char* payload = static_cast<char*>(in_.data().data()) + head->header_bytes;
  const auto size = static_cast<std::size_t>(head->payload_bytes);
  if (head->masked) apply_mask(payload, size, head->key);
  // Masking twice with the same key restores the bytes, so the library finds the frame as it came.
  if (!boost::beast::websocket::detail::check_utf8(payload, size)) {
    // The library refuses it as it refuses any text that is not UTF-8.
    if (head->masked) apply_mask(payload, size, head->key);
    return Head::Library;
  }
  taken_ = whole;
  text = std::string_view(payload, size);
  return Head::Text;
}

async::Task<bool> GatedStream::fill() {
  std::size_t want = kReadChunk;
  // Asks for the rest of a large message in one go: a masked one of 100000 bytes is 100014 with
  // its header, so with 4096 buffered it wants 95918. Frames over max_message_ don't enlarge the
  // request.
  if (const auto head = read_frame_head(buffered()); head && is_whole_text(*head, max_message_)) {
    want = std::max(want, frame_bytes(*head) - std::min(frame_bytes(*head), in_.size()));
  }
  auto [ec, n] = co_await reads_->async_read_some(in_.prepare(want), asio::as_tuple(asio::use_awaitable));
  in_.commit(n);
  if (n == 0) read_error_ = ec ? ec : asio::error::eof;
  co_return n > 0;
}

void teardown(boost::beast::role_type role, GatedStream& stream, boost::system::error_code& ec) {
  boost::beast::teardown(role, stream.next_layer(), ec);
}

}  // namespace qm::ws
