#include "core/websocket_gate.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qm::ws {

namespace asio = boost::asio;

async::Task<boost::system::error_code> GatedStream::write_own(std::vector<asio::const_buffer>& buffers) {
  auto& socket = next_.socket();
  boost::system::error_code ec;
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
  if (!*alive) co_return ec;
  own_writing_ = false;
  gate_.cancel();
  co_return ec;
}

void teardown(boost::beast::role_type role, GatedStream& stream, boost::system::error_code& ec) {
  boost::beast::teardown(role, stream.next_layer(), ec);
}

}  // namespace qm::ws
