#include "mcp/transport/child_process_transport.hpp"

#include "core/asio/emptying_read.hpp"
#include "core/async/mutex.hpp"
#include "core/line_reader.hpp"
#include "core/log.hpp"
#include "mcp/transport/incoming_message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <tuple>
#include <unistd.h>

#define QM_LOG_MODULE_PATH "qm_mcp::transport::child_process"

namespace qm::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

LineReaderOptions line_options(const Limits& limits) {
  LineReaderOptions options;
  options.max_line_bytes = limits.max_message_bytes;
  options.skip_blank_lines = true;
  return options;
}

// A write to the child's input that failed. EPIPE: the child closed it (or
// has ended), and nothing more can be written.
TransportError write_failure(const boost::system::error_code& error) {
  if (error == boost::system::errc::broken_pipe) {
    return TransportError(TransportError::Kind::Closed, "the child process closed its input");
  }
  return TransportError(TransportError::Kind::Io, "writing to the child process failed: " + error.message());
}

// "30 s", or "250 ms" for a time that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return fmt::format("{} s", time.count() / 1000);
  return fmt::format("{} ms", time.count());
}

class ChildProcessTransport final : public Transport {
 public:
  ChildProcessTransport(async::Executor executor, ChildProcess child, Limits limits,
                        std::chrono::milliseconds grace, std::chrono::milliseconds write_stall)
      : child_(std::move(child)),
        stdin_(executor, child_.take_stdin()),
        stdout_(executor, child_.take_stdout()),
        limits_(limits),
        grace_(grace),
        write_stall_(write_stall),
        chunk_(std::make_unique<std::array<char, kReadChunk>>()),
        lines_(line_options(limits)) {
    // Non-blocking, so that send() can try a write without waiting.
    const int fd = stdin_.native_handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  Delivery delivery() const override { return Delivery::Stream; }
  std::string_view kind() const override { return "child process"; }

  async::Task<Expected<void, TransportError>> send(Outgoing message) override {
    message.text += '\n';
    // Mostly free: taken without a wait of its own.
    async::Mutex::Guard guard;
    if (auto free = write_mutex_.try_lock()) {
      guard = std::move(*free);
    } else {
      guard = co_await write_mutex_.lock();
    }
    if (!stdin_.is_open()) {
      co_return unexpected(TransportError(TransportError::Kind::Closed, "the child process's input is closed"));
    }
    // Most messages fit the pipe at once: write them without a round through the reactor.
    boost::system::error_code error;
    std::size_t written = 0;
    while (written < message.text.size()) {
      const ssize_t n = ::write(stdin_.native_handle(), message.text.data() + written, message.text.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error.assign(errno, boost::system::system_category());
        break;
      }
    }
    // The rest as the child reads it. Cut short (the caller cancelled, or the
    // child read nothing of it for the stall time), the line is followed by
    // nothing: the input is closed.
    while (!error && written < message.text.size()) {
      std::optional<std::tuple<boost::system::error_code, std::size_t>> step;
      try {
        step = co_await async::with_timeout(
            write_some(asio::buffer(message.text.data() + written, message.text.size() - written)), write_stall_);
      } catch (const boost::system::system_error&) {
        close_input();
        throw;
      }
      if (!step) {
        close_input();
        co_return unexpected(TransportError(TransportError::Kind::Unread,
                                            "nothing of a message was read for " + duration_text(write_stall_)));
      }
      error = std::get<0>(*step);
      written += std::get<1>(*step);
    }
    if (error) co_return unexpected(write_failure(error));
    co_return Expected<void, TransportError>{};
  }

  std::optional<Expected<void, TransportError>> send_at_once(Outgoing& message) override {
    // A write to a pipe of at most PIPE_BUF bytes is whole or nothing.
    if (message.text.size() + 1 > PIPE_BUF) return std::nullopt;
    auto guard = write_mutex_.try_lock();
    if (!guard || !stdin_.is_open()) return std::nullopt;
    message.text += '\n';
    for (;;) {
      const ssize_t n = ::write(stdin_.native_handle(), message.text.data(), message.text.size());
      if (n == static_cast<ssize_t>(message.text.size())) return Expected<void, TransportError>{};
      if (n < 0 && errno == EINTR) continue;
      message.text.pop_back();
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      const boost::system::error_code error(n < 0 ? errno : EIO, boost::system::system_category());
      return unexpected(write_failure(error));
    }
  }

  async::Task<Expected<std::optional<json::Value>, TransportError>> receive() override {
    for (;;) {
      while (auto piece = lines_.next()) {
        switch (piece->kind) {
          case LineReader::Kind::Line:
            if (auto message = read_line(piece->content())) co_return std::move(message);
            break;
          case LineReader::Kind::Skipped: dropped_.append(piece->text); break;
          case LineReader::Kind::TooLong:
            // Read past, only its first and last bytes kept; the server's next
            // line is read as usual.
            if (auto reply = end_dropped_line(piece->bytes)) co_return std::move(reply);
            break;
        }
      }
      if (eof_) co_return unexpected(co_await end_reason());
      auto [error, read] =
          co_await stdout_.async_read_some(asio::buffer(*chunk_), asio::as_tuple(asio::use_awaitable));
      lines_.feed(std::string_view(chunk_->data(), read));
      // A cancelled wait unwinds the receiving task.
      if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
      if (error) {
        eof_ = true;
        lines_.end();  // the last message may come without its line feed
        if (error != asio::error::eof && error != asio::error::bad_descriptor) {
          co_return unexpected(TransportError(TransportError::Kind::Io,
                                              "reading from the child process failed: " + error.message()));
        }
      }
    }
  }

  async::Task<void> close() override {
    // Close our end of its input first when no write holds it: a server that
    // reads its input to the end may leave on its own. A write cut short by
    // its cancellation closes it itself.
    if (auto guard = write_mutex_.try_lock()) close_input();
    co_await child_.terminate(grace_);
    auto guard = co_await write_mutex_.lock();
    close_input();
  }

 private:
  // One write of what the pipe takes, once it takes any; a cancelled one throws.
  async::Task<std::tuple<boost::system::error_code, std::size_t>> write_some(asio::const_buffer bytes) {
    auto [error, written] = co_await stdin_.async_write_some(bytes, asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    co_return std::tuple(error, written);
  }

  // REQUIRES: `write_mutex_` held.
  void close_input() {
    boost::system::error_code ignored;
    if (stdin_.is_open()) stdin_.close(ignored);
  }

  // One whole line: the message, or what settles the request it answered
  // when it is not JSON; nothing for a line that is neither.
  std::optional<json::Value> read_line(std::string_view line) {
    auto parsed = parse_incoming(line, limits_);
    if (parsed) return std::move(*parsed);
    // Servers sometimes print other text on standard output; it is not a message.
    QM_WARN(kTransportTarget, "Skipping a line from the child process that is not JSON: {}", parsed.error().to_string());
    return settle_unreadable(line, line, kReplyNotJson);
  }

  // The line read past has ended: what settles the request it answered, if any.
  std::optional<json::Value> end_dropped_line(std::size_t bytes) {
    QM_WARN(kTransportTarget, "Skipping a line of {} bytes from the child process: more than {} bytes", bytes,
            limits_.max_message_bytes);
    auto reply = settle_unreadable(dropped_.head(), dropped_.tail(), reply_too_large_text(limits_.max_message_bytes));
    dropped_.clear();
    return reply;
  }

  // Why the output ended: the child's exit status when it has exited (waiting a moment for it).
  async::Task<TransportError> end_reason() {
    auto status = child_.exit_status();
    if (!status) status = co_await async::with_timeout(child_.wait_exit(), std::chrono::milliseconds(500));
    if (status) co_return TransportError(TransportError::Kind::Closed, "the child process " + status->to_string());
    co_return TransportError(TransportError::Kind::Closed, "the child process closed its output");
  }

  ChildProcess child_;
  asio::writable_pipe stdin_;
  asio_reads::PipeReader stdout_;  // a read that empties it says so: no failed read after each reply
  Limits limits_;
  std::chrono::milliseconds grace_;
  std::chrono::milliseconds write_stall_;
  async::Mutex write_mutex_;
  // Read side, used by the one receiving task only.
  std::unique_ptr<std::array<char, kReadChunk>> chunk_;  // what `lines_` cuts, until it is used up
  LineReader lines_;
  bool eof_ = false;
  TextEdges dropped_;  // the first and last bytes of a line read past
};

std::unique_ptr<Transport> transport_over(async::Executor executor, ChildProcess child,
                                          const ChildProcessTransportOptions& options) {
  return std::unique_ptr<Transport>(
      new ChildProcessTransport(std::move(executor), std::move(child), options.limits, options.kill_grace,
                                options.write_stall));
}

}  // namespace

Expected<std::unique_ptr<Transport>, TransportError> make_child_process_transport(async::Executor executor,
                                                                                 ChildProcessTransportOptions options) {
  options.process.stdin_mode = StdioMode::Pipe;
  options.process.stdout_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(options.process);
  if (!child) return unexpected(std::move(child.error()));
  return transport_over(std::move(executor), std::move(*child), options);
}

async::Task<Expected<std::unique_ptr<Transport>, TransportError>> start_child_process_transport(
    async::Executor executor, ChildProcessTransportOptions options) {
  options.process.stdin_mode = StdioMode::Pipe;
  options.process.stdout_mode = StdioMode::Pipe;
  auto child = co_await ChildProcess::start(std::move(options.process));
  if (!child) co_return unexpected(std::move(child.error()));
  co_return transport_over(std::move(executor), std::move(*child), options);
}

}  // namespace qm::mcp
