// NotificationQueue: the server's notifications waiting for the client's
// handler, in arrival order; no I/O and no lock of its own (the client
// service's session holds it under its lock).
//
// Two bounds: below the first there is room, and the session's reader reads
// on; at it, the reader stops reading while no request waits for an answer
// (back-pressure on the server). At the second a notification is dropped;
// the first one dropped since the queue last fell below the first bound says
// so, so that one warning tells of one overflow.
//
// Not thread-safe: one owner serialises every call.
#pragma once

#include "mcp/jsonrpc.hpp"

#include <cstddef>
#include <deque>
#include <optional>

namespace qm::mcp {

class NotificationQueue {
 public:
  enum class Offer {
    Queued,
    DroppedFirst,  // the first dropped of an overflow
    Dropped,
  };

  // REQUIRES: room <= most.
  NotificationQueue(std::size_t room, std::size_t most) : room_(room), most_(most) {}

  Offer push(Notification notification);
  // The oldest one, now taken out; nullopt when none waits.
  std::optional<Notification> next();
  // Fewer than the first bound wait.
  bool has_room() const { return queue_.size() < room_; }
  std::size_t size() const { return queue_.size(); }

 private:
  // Constant after construction:
  const std::size_t room_;
  const std::size_t most_;

  std::deque<Notification> queue_;
  bool overflowing_ = false;  // dropped since the queue was last below the first bound
};

}  // namespace qm::mcp
