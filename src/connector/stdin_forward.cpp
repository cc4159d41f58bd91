#include "connector/stdin_forward.hpp"

#include "connector/log_message.hpp"
#include "connector/output.hpp"
#include "connector/ws_connection.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace qm::connector {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Cuts what standard input gives into lines, line ending included.
class LineSplitter {
 public:
  // Sends every complete line; false once the receiver is gone.
  bool feed(const char* begin, const char* end, async::UnboundedSender<std::string>& lines) {
    while (begin != end) {
      const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
      if (newline == nullptr) {
        partial_.append(begin, end);
        return true;
      }
      std::string line;
      if (partial_.empty()) {
        line.assign(begin, newline + 1);
      } else {
        line = std::move(partial_);
        line.append(begin, newline + 1);
        partial_.clear();
      }
      if (!lines.send(std::move(line))) return false;
      begin = newline + 1;
    }
    return true;
  }

  // The input has ended: the last line may lack its line feed.
  void finish(async::UnboundedSender<std::string>& lines) {
    if (!partial_.empty()) lines.send(std::move(partial_));
  }

 private:
  std::string partial_;  // a line whose end has not been read yet
};

// The reader for a pipe or a socket: the same lines as the thread's, read on
// the runtime, so that a line reaches the forwarding task without waking a
// second thread. `input` is a duplicate of standard input.
async::Task<void> stdin_reader_task(std::shared_ptr<asio::posix::stream_descriptor> input,
                                    async::UnboundedSender<std::string> lines) {
  std::vector<char> chunk(kReadChunk);
  LineSplitter splitter;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await input->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // the session is over
    if (!splitter.feed(chunk.data(), chunk.data() + n, lines)) co_return;
    if (ec) break;  // end of input or a read error
  }
  splitter.finish(lines);
}

}  // namespace

void stdin_reader_thread(async::UnboundedSender<std::string> lines) {
  std::vector<char> chunk(kReadChunk);
  LineSplitter splitter;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, a closed or missing stream, or a read error
    if (!splitter.feed(chunk.data(), chunk.data() + n, lines)) return;
  }
  splitter.finish(lines);
}

async::TaskHandle start_stdin_reader(async::Executor executor, async::UnboundedSender<std::string> lines) {
  if (is_pipe_or_socket(STDIN_FILENO)) {
    const int copy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
      auto input = std::make_shared<asio::posix::stream_descriptor>(executor);
      boost::system::error_code ec;
      input->assign(copy, ec);
      if (!ec) return async::spawn(executor, stdin_reader_task(std::move(input), std::move(lines)), "stdin reader");
      ::close(copy);
    }
  }
  std::thread(stdin_reader_thread, std::move(lines)).detach();
  return {};
}

async::Task<InputEnd> stdin_forward_task(async::Receiver<std::string> lines, std::string client_id,
                                         OutboundSender log_sender, OutboundSender line_sender,
                                         std::shared_ptr<PendingReplies> pending) {
  for (;;) {
    // Not in the loop's condition: g++ 12 mishandles a variable declared there by co_await.
    std::optional<std::string> line = co_await lines.recv();
    if (!line) break;
    send_log_message(log_sender, client_id, level::kDebug, "Received from stdin");
    // Bytes that are not UTF-8 fail here too, so such a line is refused alone.
    auto message = json::parse(*line);
    if (!message) {
      send_log_message(log_sender, client_id, level::kError,
                       fmt::format("Error parsing JSON: {}", message.error().to_string()));
      continue;
    }
    std::string text = json::to_compact(*message);
    if (text.size() > qm::ws::kMaxMessageBytes) {
      // The gateway would drop the whole connection for it.
      send_log_message(log_sender, client_id, level::kError,
                       fmt::format("Error serializing JSON: message of {} bytes exceeds the limit of {} bytes",
                                   text.size(), qm::ws::kMaxMessageBytes));
      continue;
    }
    send_log_message(log_sender, client_id, level::kDebug, "Sending to WebSocket: JSON message");
    pending->request_sent(*message);
    const bool queued = co_await line_sender.send(OutboundMessage(std::move(text)));
    if (!queued) {
      send_log_message(log_sender, client_id, level::kError, "Failed to send message to WebSocket channel");
      co_return InputEnd::QueueClosed;
    }
  }
  send_log_message(log_sender, client_id, level::kInfo, "Stdin channel disconnected.");
  co_return InputEnd::Disconnected;
}

}  // namespace qm::connector
