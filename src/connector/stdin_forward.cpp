#include "connector/stdin_forward.hpp"

#include "connector/log_message.hpp"
#include "connector/output.hpp"
#include "core/asio/emptying_read.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/line_reader.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace qm::connector {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A line longer than this is checked and forwarded in its own buffer: no
// parse tree, no second copy (a tree can be many times its text).
constexpr std::size_t kInPlaceBytes = 64 * 1024;

std::size_t line_bytes(const InputLine& line) { return line.text.size(); }

// Cuts what standard input gives into lines, line ending included
// (core/line_reader.hpp), each handed over with its bytes of the budget. Of a
// line whose end has not come yet the reader holds at most kMaxLineBytes, in
// the one buffer that is later sent; a longer line is read past up to its
// line feed and a refusal of its length is given in its place.
class LineAssembler {
 public:
  // The next bytes read, which must stay in place while next() uses them,
  // with their room of the budget. REQUIRES: next() has returned nullopt
  // since the last call.
  void take(const char* begin, const char* end, HeldBytes room) {
    reader_.feed(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    pool_.merge(std::move(room));
  }
  // The input has ended: once the bytes taken are used up, next() gives the
  // last line, which lacks its line feed, if there is one.
  void end() { reader_.end(); }

  // The next line of the bytes taken, or nullopt when they are used up.
  std::optional<InputLine> next() {
    for (;;) {
      auto piece = reader_.next();
      if (!piece) {
        // What was read past goes back to the budget; what the reader holds stays taken.
        pool_.release(pool_.size() - reader_.held_bytes());
        return std::nullopt;
      }
      switch (piece->kind) {
        case LineReader::Kind::Line: {
          InputLine line(reader_.take_line());
          line.held = pool_.split(line.text.size());
          return line;
        }
        case LineReader::Kind::Skipped: continue;
        case LineReader::Kind::TooLong: return InputLine::too_long(piece->bytes);
      }
    }
  }

 private:
  static LineReaderOptions options() {
    LineReaderOptions options;
    options.max_line_bytes = kMaxLineBytes;
    return options;
  }

  LineReader reader_{options()};
  HeldBytes pool_;  // of the budget: the bytes held and those taken but not yet used
};

// The reader for a pipe or a socket: the same lines as the thread's, read on
// the runtime, so that a line reaches the forwarding task without waking a
// second thread. `input` reads a duplicate of standard input.
async::Task<void> stdin_reader_task(std::shared_ptr<asio_reads::PipeReader> input, LineSender lines,
                                    std::shared_ptr<EndOfInput> end, std::shared_ptr<LineBudget> budget) {
  std::vector<char> chunk(kReadChunk);
  LineAssembler assembler;
  for (;;) {
    // Room for a whole read first: while the lines on their way hold the
    // budget, nothing more is read.
    HeldBytes room = co_await budget->take(kReadChunk);
    boost::system::error_code ec;
    const std::size_t n =
        co_await input->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // the session is over
    room.release(kReadChunk - n);
    assembler.take(chunk.data(), chunk.data() + n, std::move(room));
    if (ec) {  // end of input or a read error
      assembler.end();
      end->mark();
    }
    for (;;) {
      std::optional<InputLine> line = assembler.next();
      if (!line) break;
      // The channel has room nearly always; waiting costs a suspension.
      auto refused = lines.try_send(std::move(*line));
      if (refused == async::TrySendError::Closed) co_return;
      if (refused) {
        const bool sent = co_await lines.send(std::move(*line));
        if (!sent) co_return;
      }
    }
    if (ec) co_return;
  }
}

// Of a long line, what PendingReplies looks at ("method" and "id"), read
// from its text. REQUIRES: `text` is valid JSON.
json::Value request_fields(std::string_view text) {
  json::Value fields = json::Value::object();
  for (const char* key : {"method", "id"}) {
    const auto raw = json::top_level_member(text, key);
    if (!raw || raw->size() > kInPlaceBytes) continue;  // an id that long is nobody's
    if (auto value = json::parse(*raw)) fields[key] = std::move(*value);
  }
  return fields;
}

// Queues an accepted line for the writer, after its notice and its record
// in `pending` (`fields`, the message or what PendingReplies looks at of it,
// is dropped before the send waits). False, after an error notice, when the
// queue is closed.
async::Task<bool> forward_line(std::string text, HeldBytes held, json::Value fields, std::string client_id,
                               OutboundSender log_sender, OutboundSender line_sender,
                               std::shared_ptr<PendingReplies> pending) {
  send_log_message(log_sender, client_id, level::kDebug, "Sending to WebSocket: JSON message");
  pending->request_sent(fields);
  fields = json::Value();
  OutboundMessage forwarded(std::move(text));
  forwarded.held = std::move(held);
  const bool queued = co_await line_sender.send(std::move(forwarded));
  if (!queued) send_log_message(log_sender, client_id, level::kError, "Failed to send message to WebSocket channel");
  co_return queued;
}

}  // namespace

std::pair<LineSender, LineReceiver> make_line_channel() {
  return async::channel<InputLine>(kLineChannelLines, kLineChannelBytes, line_bytes);
}

void EndOfInput::mark() {
  {
    std::lock_guard lock(mutex_);
    if (time_) return;
    time_ = async::Clock::now();
  }
  marked_.notify_one();
}

std::optional<async::Clock::time_point> EndOfInput::time() const {
  std::lock_guard lock(mutex_);
  return time_;
}

async::Task<async::Clock::time_point> EndOfInput::wait() {
  for (;;) {
    if (auto at = time()) co_return *at;
    co_await marked_.wait();
  }
}

void stdin_reader_thread(LineSender lines, std::shared_ptr<EndOfInput> end, std::shared_ptr<LineBudget> budget) {
  std::vector<char> chunk(kReadChunk);
  LineAssembler assembler;
  for (bool ended = false; !ended;) {
    HeldBytes room = budget->take_blocking(kReadChunk);
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    ended = n <= 0;  // end of input, a closed or missing stream, or a read error
    room.release(kReadChunk - static_cast<std::size_t>(ended ? 0 : n));
    assembler.take(chunk.data(), chunk.data() + (ended ? 0 : n), std::move(room));
    if (ended) {
      assembler.end();
      end->mark();
    }
    for (;;) {
      std::optional<InputLine> line = assembler.next();
      if (!line) break;
      if (!lines.send_blocking(std::move(*line))) return;
    }
  }
}

async::TaskHandle start_stdin_reader(async::Executor executor, LineSender lines, std::shared_ptr<EndOfInput> end,
                                     std::shared_ptr<LineBudget> budget) {
  if (is_pipe_or_socket(STDIN_FILENO)) {
    const int copy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
      std::shared_ptr<asio_reads::PipeReader> input;
      try {
        input = std::make_shared<asio_reads::PipeReader>(executor, copy);
      } catch (const boost::system::system_error&) {
        ::close(copy);
      }
      if (input) {
        return async::spawn(executor,
                            stdin_reader_task(std::move(input), std::move(lines), std::move(end), std::move(budget)),
                            "stdin reader");
      }
    }
  }
  std::thread(stdin_reader_thread, std::move(lines), std::move(end), std::move(budget)).detach();
  return {};
}

async::Task<InputEnd> stdin_forward_task(LineReceiver lines, std::string client_id, OutboundSender log_sender,
                                         OutboundSender line_sender, std::shared_ptr<PendingReplies> pending) {
  for (;;) {
    // Not in the loop's condition: g++ 12 mishandles a variable declared there by co_await.
    // Resumed inside the reader's hand-over: the line goes on in the same turn.
    std::optional<InputLine> line = co_await lines.recv(async::Resume::InPlace);
    if (!line) break;
    send_log_message(log_sender, client_id, level::kDebug, "Received from stdin");
    if (line->too_long_bytes > 0) {
      send_log_message(log_sender, client_id, level::kError,
                       fmt::format("Error parsing JSON: line of {} bytes exceeds the limit of {} bytes",
                                   line->too_long_bytes, kMaxLineBytes));
      continue;
    }
    if (line->text.size() > kInPlaceBytes) {
      // Bytes that are not UTF-8 fail here too, so such a line is refused alone.
      if (auto checked = json::validate(line->text); !checked) {
        send_log_message(log_sender, client_id, level::kError,
                         fmt::format("Error parsing JSON: {}", checked.error().to_string()));
        continue;
      }
      std::string text = std::move(line->text);
      json::strip_whitespace(text);
      json::Value fields = request_fields(text);
      auto forwarded = forward_line(std::move(text), std::move(line->held), std::move(fields), client_id, log_sender,
                                    line_sender, pending);
      if (!co_await std::move(forwarded)) co_return InputEnd::QueueClosed;
      continue;
    }
    // Bytes that are not UTF-8 fail here too, so such a line is refused alone.
    auto message = json::parse(line->text);
    if (!message) {
      send_log_message(log_sender, client_id, level::kError,
                       fmt::format("Error parsing JSON: {}", message.error().to_string()));
      continue;
    }
    std::string text;
    text.reserve(line->text.size());  // the compact form is rarely longer
    json::write_compact(*message, text);
    std::string().swap(line->text);  // not held while the send waits
    if (text.size() > qm::ws::kMaxMessageBytes) {
      // The gateway would drop the whole connection for it.
      send_log_message(log_sender, client_id, level::kError,
                       fmt::format("Error serializing JSON: message of {} bytes exceeds the limit of {} bytes",
                                   text.size(), qm::ws::kMaxMessageBytes));
      continue;
    }
    auto forwarded = forward_line(std::move(text), std::move(line->held), std::move(*message), client_id, log_sender,
                                  line_sender, pending);
    if (!co_await std::move(forwarded)) co_return InputEnd::QueueClosed;
  }
  send_log_message(log_sender, client_id, level::kInfo, "Stdin channel disconnected.");
  co_return InputEnd::Disconnected;
}

}  // namespace qm::connector
