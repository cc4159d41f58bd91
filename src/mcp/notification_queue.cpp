/*
 * Queues up to a hard bound and marks an overflow until a push finds room again.
 */
#include "mcp/notification_queue.hpp"

namespace qm::mcp {

NotificationQueue::Offer NotificationQueue::push(Notification notification) {
  if (queue_.size() >= most_) {
    const bool first = !overflowing_;
    overflowing_ = true;
    return first ? Offer::DroppedFirst : Offer::Dropped;
  }
  // With bounds 2 and 3, a push at size 2 is queued but leaves the mark, so the next drop gives
  // Dropped.
  if (queue_.size() < room_) overflowing_ = false;
  queue_.push_back(std::move(notification));
  return Offer::Queued;
}

std::optional<Notification> NotificationQueue::next() {
  if (queue_.empty()) return std::nullopt;
  std::optional<Notification> out(std::move(queue_.front()));
  queue_.pop_front();
  return out;
}

}  // namespace qm::mcp
