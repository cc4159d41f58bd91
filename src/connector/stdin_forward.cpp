#include "connector/stdin_forward.hpp"

#include "connector/log_message.hpp"
#include "connector/ws_connection.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qm::connector {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

void stdin_reader_thread(async::UnboundedSender<std::string> lines) {
  std::vector<char> chunk(kReadChunk);
  std::string partial;  // a line whose end has not been read yet
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, a closed or missing stream, or a read error
    const char* begin = chunk.data();
    const char* const end = begin + n;
    while (begin != end) {
      const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
      if (newline == nullptr) {
        partial.append(begin, end);
        break;
      }
      std::string line;
      if (partial.empty()) {
        line.assign(begin, newline + 1);
      } else {
        line = std::move(partial);
        line.append(begin, newline + 1);
        partial.clear();
      }
      if (!lines.send(std::move(line))) return;
      begin = newline + 1;
    }
  }
  if (!partial.empty()) lines.send(std::move(partial));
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
