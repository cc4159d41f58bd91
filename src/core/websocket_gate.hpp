// The layer beneath both ends' WebSocket streams. Our messages go straight to
// the socket, a burst of frames in one gathered write; the library writes the
// handshakes, its control frames (a pong, a closing frame) and what it is
// asked to when a control frame is on its way. Frames of the two never
// interleave: ours go only while no write of the library is under way, and a
// write of the library that comes while one of ours is still under way (the
// socket took only part of it) waits until it has ended. One thread (or
// strand) runs everything on the stream.
//
// Reading, at the end that asks for it (read_through_buffer), goes through a
// buffer of the layer's own: a whole text message at its head is taken from
// it in place (next_message), without the library and without a round
// through the scheduler; anything else (a control frame, a fragment, a frame
// the library refuses, the end of the stream or an error) is read by the
// library, which is handed the bytes one frame at a time, so that it never
// holds a byte past the message it returns and the next message can again be
// taken here. The library sees the same bytes and the same errors, in the
// same order, as if it read the socket itself.
// Includes Beast: only for sources that use it already.
#pragma once

#include "core/asio/emptying_read.hpp"
#include "core/async/runtime.hpp"
#include "core/websocket_frames.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::ws {

class GatedStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  explicit GatedStream(const executor_type& executor)
      : next_(executor), gate_(executor, boost::asio::steady_timer::time_point::max()) {}
  explicit GatedStream(boost::beast::tcp_stream&& stream)
      : next_(std::move(stream)), gate_(next_.get_executor(), boost::asio::steady_timer::time_point::max()) {}
  ~GatedStream() { *alive_ = false; }
  GatedStream(const GatedStream&) = delete;
  GatedStream& operator=(const GatedStream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (!buffered_) {
      // Into the first buffer that has room (a read may always take less).
      if (reads_) return reads_->async_read_some(first_room(buffers), std::forward<Token>(token));
      return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& held) { this->read_for_library(held, std::move(handler)); }, token, buffers);
  }

  // From now on the socket is read as asio_reads::SocketReads reads it, which
  // tells the reactor when a read emptied it (no failed read after each
  // arrival). REQUIRES: the socket is open; no read under way; the TCP
  // stream's own time-outs no longer apply to reads.
  void read_emptying();

  // From now on reads go through the layer's buffer (as read_emptying());
  // frames received must be masked (a server's end) or not, and a message of
  // more than `max_message` bytes is left to the library, which refuses it.
  // REQUIRES: as read_emptying(); the library holds no byte read ahead (no
  // read of it has begun yet).
  void read_through_buffer(bool masked_frames, std::size_t max_message);

  enum class Head {
    Text,     // a whole text message, taken
    Library,  // the library reads next
    More,     // fill() first: the frame at the head has not come whole
  };
  // What comes next. For Text, `text` is the message, valid until the next
  // call. REQUIRES: read_through_buffer(); no read of the library under way.
  Head next_message(std::string_view& text);
  // Reads what the socket has into the buffer, waiting for it. An error (the
  // end of the stream, a cancellation) is kept for the library's next read;
  // false then: the stream holds nothing more than the buffer has.
  async::Task<bool> fill();

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& held) {
          if (!own_writing_) {
            start_library_write(held, std::move(handler));
            return;
          }
          auto executor = boost::asio::get_associated_executor(handler, get_executor());
          gate_.async_wait(boost::asio::bind_executor(
              executor, [this, alive = alive_, held, handler = std::move(handler)](boost::system::error_code) mutable {
                if (!*alive) return;  // the stream went with the wait
                if (own_writing_) {   // another of ours began before this ran
                  async_write_some(held, std::move(handler));
                  return;
                }
                start_library_write(held, std::move(handler));
              }));
        },
        token, buffers);
  }

  // True while the library has no write under way: then write_own() may run.
  bool may_write_own() const { return library_writes_ == 0 && !own_writing_; }

  // Writes `buffers` (at most 64 of them) whole: at once when the socket
  // takes them all, which is the common case, else the rest asynchronously.
  // REQUIRES: may_write_own(); the buffers stay alive until this ends.
  async::Task<boost::system::error_code> write_own(std::vector<boost::asio::const_buffer>& buffers);

 private:
  template <class Buffers, class Handler>
  void start_library_write(const Buffers& buffers, Handler handler) {
    ++library_writes_;
    auto executor = boost::asio::get_associated_executor(handler, get_executor());
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    next_.async_write_some(
        buffers, boost::asio::bind_cancellation_slot(
                     slot, boost::asio::bind_executor(executor, [this, handler = std::move(handler)](
                                                                    boost::system::error_code ec, std::size_t n) mutable {
                       --library_writes_;
                       std::move(handler)(ec, n);
                     })));
  }

  // Copies into `buffers` what the library may have now: the bytes of the
  // frame at the head, once its header is whole (all that is left, when the
  // stream has ended inside a header). 0 when it must wait for more.
  template <class Buffers>
  std::size_t give_library(const Buffers& buffers) {
    std::size_t allowed = in_.size();
    if (allowed == 0) return 0;
    if (library_owed_ == 0) {
      if (const auto head = read_frame_head(buffered())) {
        library_owed_ = frame_bytes(*head);
      } else if (!read_error_) {
        return 0;
      }
    }
    if (library_owed_ > 0) allowed = std::min(allowed, library_owed_);
    const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(in_.data().data(), allowed));
    in_.consume(n);
    if (library_owed_ > 0) library_owed_ -= n;
    return n;
  }

  template <class Buffers, class Handler>
  void read_for_library(const Buffers& buffers, Handler handler) {
    namespace asio = boost::asio;
    if (asio::buffer_size(buffers) == 0) {
      asio::post(asio::append(std::move(handler), boost::system::error_code{}, std::size_t{0}));
      return;
    }
    if (const std::size_t n = give_library(buffers); n > 0) {
      asio::post(asio::append(std::move(handler), boost::system::error_code{}, n));
      return;
    }
    if (read_error_) {
      asio::post(asio::append(std::move(handler), std::exchange(read_error_, {}), std::size_t{0}));
      return;
    }
    auto executor = asio::get_associated_executor(handler, get_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    reads_->async_read_some(
        in_.prepare(kReadChunk),
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(executor, [this, alive = alive_, buffers, handler = std::move(handler)](
                                                    boost::system::error_code ec, std::size_t n) mutable {
              if (!*alive) return;  // the stream went with the read
              in_.commit(n);
              if (n == 0) {
                std::move(handler)(ec, std::size_t{0});
                return;
              }
              if (const std::size_t given = give_library(buffers); given > 0) {
                std::move(handler)(boost::system::error_code{}, given);
                return;
              }
              read_for_library(buffers, std::move(handler));  // the header's rest first
            })));
  }

  template <class Buffers>
  static boost::asio::mutable_buffer first_room(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() > 0) return *it;
    }
    return {};
  }

  std::span<const unsigned char> buffered() const {
    return {static_cast<const unsigned char*>(in_.data().data()), in_.size()};
  }

  // What one read of the socket asks for at least.
  static constexpr std::size_t kReadChunk = 4 * 1024;
  // A buffer grown by one large message is given back once it is empty.
  static constexpr std::size_t kKeptReadBytes = 1024 * 1024;

  boost::beast::tcp_stream next_;
  boost::asio::steady_timer gate_;  // never expires: cancelled to let held writes go
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int library_writes_ = 0;
  bool own_writing_ = false;
  bool non_blocking_ = false;
  std::optional<asio_reads::SocketReads> reads_;  // once read_emptying()

  // Reading through the buffer.
  bool buffered_ = false;
  bool masked_frames_ = false;
  std::size_t max_message_ = 0;
  boost::beast::flat_buffer in_;
  std::size_t taken_ = 0;          // the text last taken, still at the head
  std::size_t library_owed_ = 0;   // bytes of the library's frame not yet handed to it
  boost::system::error_code read_error_;  // kept for the library's next read
};

// The closing handshake's end of the TCP connection, as for the layer below.
template <class Handler>
void async_teardown(boost::beast::role_type role, GatedStream& stream, Handler&& handler) {
  boost::beast::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
void teardown(boost::beast::role_type role, GatedStream& stream, boost::system::error_code& ec);

}  // namespace qm::ws
