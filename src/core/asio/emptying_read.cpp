/*
 * Reads a TCP socket or a pipe for Asio's epoll reactor and reports whether the read left the
 * descriptor empty. The constructors choose the path once: reactor_ is set only when one thread
 * runs the executor and the kernel setup succeeds, and later calls test it to pick these reads or
 * Asio's own. The reactor runs perform_read through the operation that start_read handed it, and a
 * cancellation finds that operation by its key.
 */
#include "core/asio/emptying_read.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::asio_reads {

#ifdef QM_EMPTYING_READS
namespace detail {

namespace {

// The events of the readiness the reactor took last for the descriptor,
// which it keeps as its descriptor state's result until the next.
unsigned last_events(ad::reactor::per_descriptor_data data) {
  // Deriving opens the protected member, and the pointer formed through Access has the base's
  // type, so it applies to a state that is no Access.
  struct Access : ad::scheduler_operation {
    static unsigned of(const ad::scheduler_operation* state) { return state->*(&Access::task_result_); }
  };
  // A C-style cast reaches the state's private base.
  return Access::of((const ad::scheduler_operation*)data);  // NOLINT(cppcoreguidelines-pro-type-cstyle-cast)
}

}  // namespace

ad::reactor_op::status perform_read(Source source, int fd, ad::reactor::per_descriptor_data data,
                                    boost::asio::mutable_buffer buffer, boost::system::error_code& ec,
                                    std::size_t& bytes) {
  for (;;) {
    ssize_t got = 0;
    int left = -1;  // of a TCP socket: what the kernel says is left after the read
    if (source == Source::Tcp) {
      iovec part{buffer.data(), buffer.size()};
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      got = ::recvmsg(fd, &message, MSG_DONTWAIT);
      if (got > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof left)) {
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
          }
        }
      }
    } else {
      got = ::read(fd, buffer.data(), buffer.size());
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      // Nothing to read yet: the operation stays with the reactor for the next readiness, and ec
      // and bytes are left as they were.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ad::reactor_op::not_done;
      ec.assign(errno, boost::asio::error::get_system_category());
      bytes = 0;
      return ad::reactor_op::done;
    }
    bytes = static_cast<std::size_t>(got);
    // Zero means end of stream only because callers keep empty buffers away from here; a read into
    // no space returns zero too.
    if (got == 0) {
      // As Asio's own read of nothing.
      ec = boost::asio::error::eof;
      return ad::reactor_op::done_and_exhausted;
    }
    ec = {};
    // For a pipe, 100 bytes into a 4096-byte buffer show it was emptied; a full 4096 do not, so
    // the next read tries first. A TCP read without the kernel's count keeps left at -1 and never
    // counts as emptied.
    const bool emptied = source == Source::Tcp ? left == 0 : bytes < buffer.size();
    if (emptied && (last_events(data) & (EPOLLERR | EPOLLHUP)) == 0) return ad::reactor_op::done_and_exhausted;
    return ad::reactor_op::done;
  }
}

// The key is this handler's own address, which start_read stored in the operation, so only that
// read is cancelled. All three kinds act alike, since a read still queued has transferred nothing.
void ReadCancellation::operator()(boost::asio::cancellation_type_t type) {
  using boost::asio::cancellation_type;
  if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
    reactor_->cancel_ops_by_key(fd_, *data_, ad::reactor::read_op, this);
  }
}

}  // namespace detail
#endif

SocketReads::SocketReads(boost::asio::ip::tcp::socket& socket) : socket_(socket) {
#ifdef QM_EMPTYING_READS
  const int on = 1;
  if (socket.is_open() && async::runs_on_one_thread(socket.get_executor()) &&
      ::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on) == 0) {
    auto& context = boost::asio::query(socket.get_executor(), boost::asio::execution::context);
    reactor_ = &boost::asio::use_service<detail::ad::reactor>(context);
  }
#endif
}

PipeReader::PipeReader(const async::Executor& executor, int fd) : executor_(executor), fallback_(executor) {
#ifdef QM_EMPTYING_READS
  struct stat status {};
  if (async::runs_on_one_thread(executor) && ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto& reactor = boost::asio::use_service<detail::ad::reactor>(context);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && reactor.register_descriptor(fd, data_) == 0) {
      reactor_ = &reactor;
      fd_ = fd;
      return;
    }
    // Registration may have set data_ before failing, so it is released before fallback_ registers
    // the same descriptor.
    reactor.cleanup_descriptor_data(data_);
  }
#endif
  fallback_.assign(fd);
}

PipeReader::~PipeReader() { close(); }

bool PipeReader::is_open() const {
#ifdef QM_EMPTYING_READS
  if (reactor_ != nullptr) return fd_ >= 0;
#endif
  return fallback_.is_open();
}

void PipeReader::close() {
#ifdef QM_EMPTYING_READS
  if (reactor_ != nullptr) {
    if (fd_ < 0) return;
    // As Asio closes a descriptor that may have duplicates: off the epoll set
    // first, since closing one of several does not take it off.
    reactor_->deregister_descriptor(fd_, data_, false);
    ::close(fd_);
    reactor_->cleanup_descriptor_data(data_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing; the number
    // may by then belong to another descriptor.
    fd_ = -1;
    return;
  }
#endif
  boost::system::error_code ignored;
  fallback_.close(ignored);
}

}  // namespace qm::asio_reads
