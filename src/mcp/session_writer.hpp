// SessionWriter: the writer of a client session (mcp/client_session.hpp).
// Messages to the server go to the session's outbound queue
// (mcp/outbound_queue.hpp), which one task writes in order, so that nothing
// waits for a write to the server and a server that writes more than a pipe
// holds before it reads is still read. A caller waits on the "written"
// signal its message carries, never on the server's input. A message that
// finds the queue empty and the pipe room for it whole is written in its
// sender's turn, without a wait.
//
// A server that takes nothing more fails the connection
// (Session::fail_unread): once more than the bound would wait behind the
// message being written, once it has read nothing of that message for the
// transport's stall time, and over a stream once a write fails (the server
// closed its input: nothing can follow a failed write on a pipe).
#pragma once

#include "core/async/notifier.hpp"
#include "core/async/runtime.hpp"
#include "mcp/client_service.hpp"
#include "mcp/outbound_queue.hpp"
#include "mcp/transport.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace qm::mcp {

class SessionWriter {
 public:
  using Session = RunningClient::Session;

  // REQUIRES: `session` owns this writer.
  explicit SessionWriter(Session& session) : session_(session) {}
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  // The writer's task: writes what was queued, one message at a time, in order.
  static async::Task<void> run(std::shared_ptr<Session> self);

  // Queues a message for the writer, and gives its ticket; never waits. When
  // more than the bound would wait behind the message being written, the
  // server is reading nothing of what it is sent (while it may go on writing
  // requests faster than it reads their answers): the connection fails, as
  // it would if the server had closed. A message queued once the connection
  // is ending is dropped. Either way there is no ticket, and the message's
  // signal goes unsent.
  std::optional<std::uint64_t> queue(OutboundMessage item);

  // Takes back a message that still waits for the writer: true when it did,
  // false when it is being written or has been.
  bool withdraw(std::uint64_t ticket);

 private:
  // Writes the message taken as the next one in its pusher's turn when that
  // needs no wait (the usual message, which the pipe takes whole), else hands
  // it to the task. Either way whatever was queued behind it meanwhile is the
  // task's.
  void write_at_once(Outgoing message);

  Session& session_;
  async::Notifier wake_;  // a message was queued
};

}  // namespace qm::mcp
