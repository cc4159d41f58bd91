// Reads that tell Asio's reactor when they have left their descriptor empty.
//
// Asio's descriptors are edge-triggered, and it tries every read before it
// waits: it learns that a descriptor is empty only from a read that finds
// nothing, one system call failing with EAGAIN after every arrival. A read
// here that the kernel says took all there was marks the descriptor as
// Asio's own empty read does, so the next read waits for the next arrival
// without trying first.
//
// A read says so only when nothing can be left unseen:
// - a TCP socket: the kernel's count of what is left after the read is zero
//   (TCP_INQ, which counts a received FIN as a byte still to read);
// - a pipe: the read returned less than it asked for (so the pipe was empty);
// - and in both, the readiness the reactor last took for the descriptor holds
//   no error or hang-up: a reset, or a pipe's last writer gone, that came
//   before that readiness was taken raises no event of its own later.
// Anything that happens after that readiness was taken raises a new event,
// which makes Asio try the read again. Only where one thread runs the
// io_context (the reactor then never takes a readiness while a read is under
// way); elsewhere, and with any Boost but 1.81 or a reactor but epoll, the
// reads are Asio's own.
//
// Includes Asio's reactor: only for sources that use Asio already.
#pragma once

#include "core/async/runtime.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/version.hpp>

#include <cstddef>
#include <utility>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define QM_EMPTYING_READS 1
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace qm::asio_reads {

#ifdef QM_EMPTYING_READS
namespace detail {

namespace ad = boost::asio::detail;

enum class Source {
  Tcp,   // recvmsg, with TCP_INQ's count of what is left
  Pipe,  // read
};

// One read of `fd` into `buffer`, as a reactor operation performs it: not_done
// when there is nothing to read yet.
ad::reactor_op::status perform_read(Source source, int fd, ad::reactor::per_descriptor_data data,
                                    boost::asio::mutable_buffer buffer, boost::system::error_code& ec,
                                    std::size_t& bytes);

template <class Handler, class IoExecutor>
class ReadOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(Source source, int fd, ad::reactor::per_descriptor_data data, boost::asio::mutable_buffer buffer,
         Handler& handler, const IoExecutor& io_ex)
      : ad::reactor_op(boost::system::error_code(), &ReadOp::do_perform, &ReadOp::do_complete),
        source_(source),
        fd_(fd),
        data_(data),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(ad::reactor_op* base) {
    auto* o = static_cast<ReadOp*>(base);
    return perform_read(o->source_, o->fd_, o->data_, o->buffer_, o->ec_, o->bytes_transferred_);
  }

  // As Asio's own reads complete.
  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<ReadOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Source source_;
  int fd_;
  ad::reactor::per_descriptor_data data_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// A read's cancellation, as Asio's own.
class ReadCancellation {
 public:
  ReadCancellation(ad::reactor* reactor, ad::reactor::per_descriptor_data* data, int fd)
      : reactor_(reactor), data_(data), fd_(fd) {}
  void operator()(boost::asio::cancellation_type_t type);

 private:
  ad::reactor* reactor_;
  ad::reactor::per_descriptor_data* data_;
  int fd_;
};

template <class Handler, class IoExecutor>
void start_read(ad::reactor& reactor, Source source, int fd, ad::reactor::per_descriptor_data& data,
                boost::asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io_ex) {
  const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  using Op = ReadOp<Handler, IoExecutor>;
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(source, fd, data, buffer, handler, io_ex);
  if (slot.is_connected()) p.p->cancellation_key_ = &slot.template emplace<ReadCancellation>(&reactor, &data, fd);
  reactor.start_op(ad::reactor::read_op, fd, data, p.p, is_continuation, true);
  p.v = p.p = nullptr;
}

// The socket's state in the reactor, which Asio keeps in a protected member.
struct SocketAccess : boost::asio::ip::tcp::socket {
  static auto& implementation(boost::asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketAccess::impl_)).get_implementation();
  }
};

}  // namespace detail
#endif

// The reads of one TCP socket. REQUIRES: the socket is open when this is
// made and outlives it; its reads go through here only, one at a time.
class SocketReads {
 public:
  // Asks the kernel for its count of what is left (one system call); without
  // it, or on an executor that more than one thread runs, reads are Asio's own.
  explicit SocketReads(boost::asio::ip::tcp::socket& socket);

  // The socket's async_read_some, into one buffer.
  template <class Token>
  auto async_read_some(boost::asio::mutable_buffer buffer, Token&& token) {
#ifdef QM_EMPTYING_READS
    if (reactor_ != nullptr && buffer.size() > 0 && socket_.is_open()) {
      return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, boost::asio::mutable_buffer into) {
            auto& impl = detail::SocketAccess::implementation(socket_);
            detail::start_read(*reactor_, detail::Source::Tcp, impl.socket_, impl.reactor_data_, into, handler,
                               socket_.get_executor());
          },
          token, buffer);
    }
#endif
    return socket_.async_read_some(buffer, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
#ifdef QM_EMPTYING_READS
  detail::ad::reactor* reactor_ = nullptr;  // null: Asio's own reads
#endif
};

// The read end of a pipe (also a duplicate of one), read through the reactor
// as above; a descriptor that is no pipe is read as Asio reads it. Closes the
// descriptor when it goes. REQUIRES: one read at a time.
class PipeReader {
 public:
  // Takes `fd`, made non-blocking; throws boost::system::system_error, as
  // Asio's descriptors do, when the reactor refuses it (the descriptor is
  // then not taken).
  PipeReader(const async::Executor& executor, int fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  template <class Token>
  auto async_read_some(boost::asio::mutable_buffer buffer, Token&& token) {
#ifdef QM_EMPTYING_READS
    if (reactor_ != nullptr && fd_ >= 0 && buffer.size() > 0) {
      return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, boost::asio::mutable_buffer into) {
            detail::start_read(*reactor_, detail::Source::Pipe, fd_, data_, into, handler, executor_);
          },
          token, buffer);
    }
#endif
    // Also a closed reader's: Asio fails it as a read of a closed descriptor.
    return fallback_.async_read_some(buffer, std::forward<Token>(token));
  }

  bool is_open() const;
  // Cancels the read under way (it ends with operation_aborted) and closes the descriptor.
  void close();

 private:
  async::Executor executor_;
  boost::asio::posix::stream_descriptor fallback_;  // holds the descriptor when the reactor's reads are not used
#ifdef QM_EMPTYING_READS
  detail::ad::reactor* reactor_ = nullptr;
  detail::ad::reactor::per_descriptor_data data_ = nullptr;
  int fd_ = -1;
#endif
};

}  // namespace qm::asio_reads
