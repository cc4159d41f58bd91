// OutboundQueue: the messages waiting for a server's input and the one being
// written, as the rules of a connection's one writer, with no I/O and no lock
// of its own. The client service's session holds it under its lock: callers
// push, the writer task takes one message at a time (next), writes it and
// says so (written), and a caller waits on the "written" signal its message
// carries, never on the server's input itself.
//
//  - Order: messages are written in the order they were pushed, one at a
//    time. Once taken, a message is the one being written until written(),
//    or until it is put back (its writer found it would have to wait, and
//    hands it to another): then it is the next again.
//  - Bound: a push that takes the bytes waiting behind the message being
//    written past the bound is refused (OverBound): a server with that much
//    unread is taken to read nothing. Every message counts, requests as well
//    as answers and notifications; the one being written does not, however
//    large, and nor does the first one while none is being written (it is
//    next): the server reads it at its own pace.
//  - A message still waiting may be withdrawn (its caller gave up before its
//    turn came); the one being written may not: a line once begun is
//    finished, or followed by nothing.
//  - drain() ends the queue: what waits and what is being written are
//    dropped, and every later push is refused (Closed).
//
// Every call that ends a message's wait hands its signal back, for the caller
// to send or drop after its lock: the task waiting on it may resume in place.
//
// Not thread-safe: one owner serialises every call.
#pragma once

#include "core/async/oneshot.hpp"
#include "core/result.hpp"
#include "mcp/error.hpp"
#include "mcp/transport.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace qm::mcp {

// How a message's write went.
using Written = Expected<void, TransportError>;
using WrittenSignal = async::OneShotSender<Written>;

struct OutboundMessage {
  // A constructor, so that this is no aggregate (see Limits).
  explicit OutboundMessage(Outgoing message, std::optional<WrittenSignal> written = std::nullopt)
      : message(std::move(message)), written(std::move(written)) {}

  Outgoing message;
  std::optional<WrittenSignal> written;  // told how the write went, when set
};

class OutboundQueue {
 public:
  enum class Pushed {
    Queued,     // waits its turn
    OverBound,  // refused: more than the bound would wait behind the message being written
    Closed,     // refused: the queue was drained
  };
  struct Push {
    Pushed outcome = Pushed::Queued;
    std::uint64_t ticket = 0;  // names a queued message for withdraw(); 0 when refused
  };

  enum class Withdrawn {
    Removed,  // it was still waiting: it will never be written
    Writing,  // it is being written: it will be finished
    Gone,     // it was written, or the queue was drained
  };
  struct Withdrawal {
    Withdrawn outcome = Withdrawn::Gone;
    std::optional<WrittenSignal> written;  // a removed message's signal
  };

  explicit OutboundQueue(std::size_t max_waiting_bytes) : max_waiting_bytes_(max_waiting_bytes) {}

  // Queues `item` behind the others. Consumes `item` only when it is queued:
  // a refused one keeps its signal, for the caller to drop after its lock.
  Push push(OutboundMessage&& item);

  // The next message, which is now the one being written; nullopt while one
  // is being written, when none waits, and once drained.
  std::optional<Outgoing> next();
  // The message being written is out, or its write failed: its signal, if it
  // has one. Nothing once drained.
  std::optional<WrittenSignal> written();
  // The message being written, nothing of it written yet, waits again as
  // the next one. REQUIRES: `message` is the one next() gave. Dropped once
  // drained.
  void put_back(Outgoing message);

  // Takes back the message `ticket` names, if it still waits.
  Withdrawal withdraw(std::uint64_t ticket);

  // Ends the queue: the signals of every message waiting and of the one being written.
  std::vector<WrittenSignal> drain();

  bool writing() const { return writing_.has_value(); }
  bool closed() const { return closed_; }
  std::size_t waiting() const { return queue_.size(); }
  // The bytes of the messages waiting, the next one among them.
  std::size_t waiting_bytes() const { return waiting_bytes_; }

 private:
  struct Entry {
    std::uint64_t ticket;
    OutboundMessage item;
  };
  struct Taken {
    std::uint64_t ticket;
    std::optional<WrittenSignal> written;
  };

  // Constant after construction:
  const std::size_t max_waiting_bytes_;

  std::deque<Entry> queue_;  // in ticket order
  std::size_t waiting_bytes_ = 0;
  std::optional<Taken> writing_;  // the message being written
  std::uint64_t last_ticket_ = 0;
  bool closed_ = false;
};

}  // namespace qm::mcp
