/*
 * Writes a text and its line feed to a descriptor without copying them together. The constructor
 * picks the path once: a pipe or socket gets an asio stream on a duplicate descriptor, and
 * whatever has no stream goes through a blocking `writev` loop. On the stream, `write_line` first
 * tries a direct write and awaits the reactor only for what is left. Calls must not overlap, or
 * their bytes could mix.
 */
#include "connector/output.hpp"

#include "core/os_error.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace qm::connector {

namespace asio = boost::asio;

namespace {

Expected<void, std::string> write_blocking(int fd, std::array<iovec, 2> parts) {
  iovec* next = parts.data();
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error_text(errno));
    }
    auto left = static_cast<std::size_t>(n);
    // Steps over the parts written in full, then trims the one cut short. With 5 bytes of text and
    // a result of 3, the text part moves on by 3 and keeps 2; with a result of 5, only the line
    // feed is left. An empty text is skipped here too, as its length is 0.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

bool is_pipe_or_socket(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

struct LineOutput::Impl {
  int fd;
  // Set for a pipe or socket: a duplicate of `fd` in non-blocking mode.
  std::optional<asio::posix::stream_descriptor> stream;
  bool non_blocking = false;  // set on `stream` for its writes without the reactor
};

LineOutput::LineOutput(async::Executor executor, int fd) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  if (!is_pipe_or_socket(fd)) return;
  // The stream closes the descriptor it owns, so it gets a copy and `fd` stays open. If copying
  // fails, `stream` stays empty and lines take the blocking path.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  boost::system::error_code ec;
  impl_->stream.emplace(executor);
  impl_->stream->assign(copy, ec);
  if (ec) {
    ::close(copy);
    impl_->stream.reset();
  }
}

LineOutput::~LineOutput() = default;

async::Task<Expected<void, std::string>> LineOutput::write_line(std::string_view text) {
  static const char kNewline = '\n';
  if (!impl_->stream) {
    co_return write_blocking(impl_->fd, {iovec{const_cast<char*>(text.data()), text.size()},
                                         iovec{const_cast<char*>(&kNewline), 1}});
  }
  std::array<asio::const_buffer, 2> parts{asio::buffer(text), asio::buffer(&kNewline, 1)};
  boost::system::error_code ec;
  // A line the pipe takes at once is written without a round through the
  // reactor; only the rest of one it takes in part waits for room.
  if (!impl_->non_blocking) {
    // The mode belongs to the open file description, so `fd` and whatever else shares it become
    // non-blocking as well.
    impl_->stream->non_blocking(true, ec);
    if (ec) co_return unexpected(os_error_text(ec.value()));
    impl_->non_blocking = true;
  }
  std::size_t written = impl_->stream->write_some(parts, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    written = 0;
  }
  if (ec) co_return unexpected(os_error_text(ec.value()));
  if (written == text.size() + 1) co_return Expected<void, std::string>{};
  // The full length has returned above, so here just the line feed is missing. For 10 bytes of
  // text, 10 written empties the first part, while 4 written resumes the text at offset 4 with the
  // line feed still to come.
  if (written >= text.size()) {
    parts[0] = asio::const_buffer();
    parts[1] += written - text.size();
  } else {
    parts[0] += written;
  }
  co_await asio::async_write(*impl_->stream, parts, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(os_error_text(ec.value()));
  co_return Expected<void, std::string>{};
}

}  // namespace qm::connector
