// Standard input towards the gateway: a reader cuts what it reads into lines
// and hands them over a bounded channel to a task, which accepts each line
// only if it is one JSON text, writes it back compactly (a long one with its
// space taken out, otherwise as written) and queues it for the writer. The reader is a plain thread with blocking reads, or, when standard
// input is a pipe or a socket (as MCP client applications start the bridge),
// a task on the runtime, which spares each line a hand-over between threads.
//
// Memory stays bounded whatever arrives: a line longer than kMaxLineBytes is
// dropped as it is read, never held whole, and handed over as a refusal of
// its length; a long line is checked and sent from the buffer it was read
// into (no parse tree, no copy); while the line channel (or, behind the
// forwarder, the outbound queue) is full, or the lines on their way hold the
// line budget (kLineBudgetBytes), the reader waits and reads nothing more, so
// that the client application's writes wait in turn.
#pragma once

#include "connector/line_budget.hpp"
#include "connector/outbound.hpp"
#include "connector/pending_replies.hpp"
#include "core/async/channel.hpp"
#include "core/async/notifier.hpp"
#include "core/async/task_set.hpp"
#include "core/websocket_limits.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm::connector {

// The longest line taken, line feed not counted: what one message to the
// gateway may hold.
inline constexpr std::size_t kMaxLineBytes = qm::ws::kMaxMessageBytes;
// Bounds of the line channel: lines, and their bytes (a longer line still
// passes alone).
inline constexpr std::size_t kLineChannelLines = 100;
inline constexpr std::size_t kLineChannelBytes = 4 * 1024 * 1024;
// The bytes of standard input held at once, from their read until they are
// sent (see LineBudget): the longest line and 4 MiB.
inline constexpr std::size_t kLineBudgetBytes = kMaxLineBytes + 4 * 1024 * 1024;

// One line of standard input as the reader hands it over.
struct InputLine {
  // Not an aggregate on purpose: g++ 12 corrupts an aggregate temporary passed
  // by value to a coroutine.
  explicit InputLine(std::string line) : text(std::move(line)) {}
  // A line of `bytes` bytes, over kMaxLineBytes, that was dropped unread.
  static InputLine too_long(std::size_t bytes) {
    InputLine refused{std::string()};
    refused.too_long_bytes = bytes;
    return refused;
  }

  std::string text;                // line ending included (the last line may lack it)
  std::size_t too_long_bytes = 0;  // set for a dropped line; `text` is then empty
  HeldBytes held;                  // the line's bytes of the budget
};

using LineSender = async::Sender<InputLine>;
using LineReceiver = async::Receiver<InputLine>;

std::pair<LineSender, LineReceiver> make_line_channel();

// When the reader found the end of standard input (or a read error), so that
// the session can bound its own end from that moment. Set once, from the
// reader's thread or task.
class EndOfInput {
 public:
  void mark();  // thread-safe; later calls change nothing
  std::optional<async::Clock::time_point> time() const;
  // Until mark() has been called. REQUIRES: one waiter at a time.
  async::Task<async::Clock::time_point> wait();

 private:
  mutable std::mutex mutex_;
  std::optional<async::Clock::time_point> time_;  // guarded by mutex_
  async::Notifier marked_;
};

// Body of the reader thread: sends every line (see InputLine) until the input
// ends or fails, or the receiver is gone, waiting while the channel is full
// or `budget` has no room for the next read; then marks `end` (not when the
// receiver went first).
void stdin_reader_thread(LineSender lines, std::shared_ptr<EndOfInput> end, std::shared_ptr<LineBudget> budget);

// Starts the reader of standard input: a task on `executor` for a pipe or a
// socket (the handle stops it), otherwise stdin_reader_thread on a thread of
// its own, never joined (the handle is empty). Both send the same lines.
async::TaskHandle start_stdin_reader(async::Executor executor, LineSender lines, std::shared_ptr<EndOfInput> end,
                                     std::shared_ptr<LineBudget> budget);

enum class InputEnd {
  Disconnected,  // standard input ended and every line was handled
  QueueClosed,   // the writer is gone; remaining lines are dropped
};

// Forwards lines until the line channel is disconnected or the outbound
// queue is closed. A line that is not one JSON text, or too long, is reported
// to the gateway and dropped alone. Requests are recorded in `pending`.
async::Task<InputEnd> stdin_forward_task(LineReceiver lines, std::string client_id, OutboundSender log_sender,
                                         OutboundSender line_sender, std::shared_ptr<PendingReplies> pending);

}  // namespace qm::connector
