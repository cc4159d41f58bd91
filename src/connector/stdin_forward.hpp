// Standard input towards the gateway: a reader hands the lines over an
// unbounded channel to a task, which accepts each line only if it is one JSON
// text, writes it back compactly and queues it for the writer. The reader is
// a plain thread with blocking reads, or, when standard input is a pipe or a
// socket (as MCP client applications start the bridge), a task on the
// runtime, which spares each line a hand-over between threads.
#pragma once

#include "connector/outbound.hpp"
#include "connector/pending_replies.hpp"
#include "core/async/channel.hpp"
#include "core/async/task_set.hpp"

#include <memory>
#include <string>

namespace qm::connector {

// Body of the reader thread: sends every line, line ending included (the last
// one may lack it), until the input ends or fails, or the receiver is gone.
void stdin_reader_thread(async::UnboundedSender<std::string> lines);

// Starts the reader of standard input: a task on `executor` for a pipe or a
// socket (the handle stops it), otherwise stdin_reader_thread on a thread of
// its own, never joined (the handle is empty). Both send the same lines.
async::TaskHandle start_stdin_reader(async::Executor executor, async::UnboundedSender<std::string> lines);

enum class InputEnd {
  Disconnected,  // standard input ended and every line was handled
  QueueClosed,   // the writer is gone; remaining lines are dropped
};

// Forwards lines until the line channel is disconnected or the outbound
// queue is closed. A line that is not one JSON text is reported to the
// gateway and dropped alone. Requests are recorded in `pending`.
async::Task<InputEnd> stdin_forward_task(async::Receiver<std::string> lines, std::string client_id,
                                         OutboundSender log_sender, OutboundSender line_sender,
                                         std::shared_ptr<PendingReplies> pending);

}  // namespace qm::connector
