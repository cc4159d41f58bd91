/*
 * Keeps the queue, its byte count and the message being written in step. A message goes from push
 * to next, then leaves by written or returns by put_back; withdraw and drain can end its wait
 * earlier. waiting_bytes_ counts exactly the entries in queue_, so a change to one needs a change
 * to the other.
 */
#include "mcp/outbound_queue.hpp"

#include <algorithm>

namespace qm::mcp {

OutboundQueue::Push OutboundQueue::push(OutboundMessage&& item) {
  if (closed_) return Push{Pushed::Closed};
  const std::size_t bytes = item.message.text.size();
  // While nothing is being written the first message waiting is the next
  // one: only what comes after it waits behind it.
  if (writing_ || !queue_.empty()) {
    // With a bound of 100, nothing being written and 80 bytes at the front, a push of 60 gives 140
    // - 80 = 60 and is queued; a further 50 gives 190 - 80 = 110 and is refused.
    std::size_t behind = waiting_bytes_ + bytes;
    if (!writing_) behind -= queue_.front().item.message.text.size();
    if (behind > max_waiting_bytes_) return Push{Pushed::OverBound};
  }
  const std::uint64_t ticket = ++last_ticket_;
  waiting_bytes_ += bytes;
  queue_.push_back(Entry{ticket, std::move(item)});
  return Push{Pushed::Queued, ticket};
}

std::optional<Outgoing> OutboundQueue::next() {
  if (writing_ || queue_.empty()) return std::nullopt;
  Entry& front = queue_.front();
  waiting_bytes_ -= front.item.message.text.size();
  writing_.emplace(Taken{front.ticket, std::move(front.item.written)});
  std::optional<Outgoing> out(std::move(front.item.message));
  queue_.pop_front();
  return out;
}

std::optional<WrittenSignal> OutboundQueue::written() {
  if (!writing_) return std::nullopt;
  std::optional<WrittenSignal> signal = std::move(writing_->written);
  writing_.reset();
  return signal;
}

void OutboundQueue::put_back(Outgoing message) {
  if (!writing_) return;
  waiting_bytes_ += message.text.size();
  // The old ticket is lower than every waiting one, so putting it in front keeps the order that
  // withdraw searches by.
  queue_.push_front(Entry{writing_->ticket, OutboundMessage(std::move(message), std::move(writing_->written))});
  writing_.reset();
}

OutboundQueue::Withdrawal OutboundQueue::withdraw(std::uint64_t ticket) {
  if (writing_ && writing_->ticket == ticket) return Withdrawal{Withdrawn::Writing};
  // Tickets may have gaps: with 3 and 5 waiting, asking for 4 lands on 5, which the next test
  // turns into Gone.
  auto it = std::lower_bound(queue_.begin(), queue_.end(), ticket,
                             [](const Entry& entry, std::uint64_t wanted) { return entry.ticket < wanted; });
  if (it == queue_.end() || it->ticket != ticket) return Withdrawal{Withdrawn::Gone};
  Withdrawal out{Withdrawn::Removed, std::move(it->item.written)};
  waiting_bytes_ -= it->item.message.text.size();
  queue_.erase(it);
  return out;
}

std::vector<WrittenSignal> OutboundQueue::drain() {
  std::vector<WrittenSignal> signals;
  closed_ = true;
  if (writing_ && writing_->written) signals.push_back(std::move(*writing_->written));
  writing_.reset();
  for (auto& entry : queue_) {
    if (entry.item.written) signals.push_back(std::move(*entry.item.written));
  }
  queue_.clear();
  waiting_bytes_ = 0;
  return signals;
}

}  // namespace qm::mcp
