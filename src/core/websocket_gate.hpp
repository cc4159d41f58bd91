// The layer beneath both ends' WebSocket streams. Our messages go straight to
// the socket, a burst of frames in one gathered write; the library writes the
// handshakes, its control frames (a pong, a closing frame) and what it is
// asked to when a control frame is on its way. Frames of the two never
// interleave: ours go only while no write of the library is under way, and a
// write of the library that comes while one of ours is still under way (the
// socket took only part of it) waits until it has ended. One thread (or
// strand) runs everything on the stream.
// Includes Beast: only for sources that use it already.
#pragma once

#include "core/async/runtime.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <memory>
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
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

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

  boost::beast::tcp_stream next_;
  boost::asio::steady_timer gate_;  // never expires: cancelled to let held writes go
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int library_writes_ = 0;
  bool own_writing_ = false;
  bool non_blocking_ = false;
};

// The closing handshake's end of the TCP connection, as for the layer below.
template <class Handler>
void async_teardown(boost::beast::role_type role, GatedStream& stream, Handler&& handler) {
  boost::beast::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
void teardown(boost::beast::role_type role, GatedStream& stream, boost::system::error_code& ec);

}  // namespace qm::ws
