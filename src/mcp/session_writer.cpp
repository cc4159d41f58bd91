#include "mcp/session_writer.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "mcp/client_session.hpp"

#include <fmt/format.h>

#define QM_LOG_MODULE_PATH "qm_mcp::session_writer"

namespace qm::mcp {

async::Task<void> SessionWriter::run(std::shared_ptr<Session> self) {
  SessionWriter& writer = self->writer;
  for (;;) {
    std::optional<Outgoing> next;
    {
      MutexLock lock(self->mutex);
      next = self->outbound.next();
    }
    if (!next) {
      // Woken in place by a push: the message is written in its pusher's turn.
      co_await writer.wake_.wait(async::Resume::InPlace);
      continue;
    }
    auto sent = co_await self->transport->send(std::move(*next));
    // Over a stream nothing can follow a failed write (the server closed its
    // input, or a line was cut short): what was being written goes with the
    // connection, its signal unsent, and its caller reads the reason.
    if (!sent && (self->streamed || sent.error().kind() == TransportError::Kind::Unread)) {
      self->fail_unread(sent.error().message());
      co_return;
    }
    std::optional<WrittenSignal> signal;
    {
      MutexLock lock(self->mutex);
      signal = self->outbound.written();
    }
    if (!sent && !signal) QM_DEBUG(kClientTarget, "Failed to write to the server: {}", sent.error().to_string());
    if (signal) signal->send(std::move(sent));
  }
}

std::optional<std::uint64_t> SessionWriter::queue(OutboundMessage item) {
  OutboundQueue::Push pushed;
  std::optional<Outgoing> first;  // taken at once: nothing else was being written or waited
  {
    MutexLock lock(session_.mutex);
    pushed = session_.outbound.push(std::move(item));
    if (session_.streamed && pushed.outcome == OutboundQueue::Pushed::Queued && !session_.outbound.writing() &&
        session_.outbound.waiting() == 1) {
      first = session_.outbound.next();
    }
  }
  switch (pushed.outcome) {
    case OutboundQueue::Pushed::Queued:
      if (first) {
        write_at_once(std::move(*first));
      } else {
        // The task, when idle, runs here until it waits again.
        wake_.notify_one();
      }
      return pushed.ticket;
    case OutboundQueue::Pushed::OverBound:
      session_.fail_unread(
          fmt::format("more than {} wait to be written to it", size_text(session_.options.max_outbound_bytes)));
      return std::nullopt;
    case OutboundQueue::Pushed::Closed: return std::nullopt;
  }
  return std::nullopt;
}

bool SessionWriter::withdraw(std::uint64_t ticket) {
  OutboundQueue::Withdrawal withdrawal;  // its signal released after the lock
  {
    MutexLock lock(session_.mutex);
    withdrawal = session_.outbound.withdraw(ticket);
  }
  return withdrawal.outcome == OutboundQueue::Withdrawn::Removed;
}

void SessionWriter::write_at_once(Outgoing message) {
  auto sent = session_.transport->send_at_once(message);
  if (sent && !*sent) {
    // As in the task: the message goes with the connection.
    session_.fail_unread(sent->error().message());
    return;
  }
  std::optional<WrittenSignal> signal;
  bool more = true;
  {
    MutexLock lock(session_.mutex);
    if (sent) {
      signal = session_.outbound.written();
      more = session_.outbound.waiting() != 0;
    } else {
      session_.outbound.put_back(std::move(message));
    }
  }
  if (signal) signal->send(std::move(*sent));
  if (more) wake_.notify_one();
}

}  // namespace qm::mcp
