// The writer's queue without a pipe: what each push becomes given what is
// being written and what waits, the order of the writes, withdrawals and the
// end, and whose signal each step hands back.
#include "mcp/outbound_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::mcp {
namespace {

constexpr std::size_t kBound = 100;

OutboundMessage message(std::size_t bytes, std::optional<WrittenSignal> written = std::nullopt) {
  return OutboundMessage(Outgoing(std::string(bytes, 'x')), std::move(written));
}

// The sizes of the messages taken, in order, each written at once, until none is left.
std::vector<std::size_t> write_all(OutboundQueue& queue) {
  std::vector<std::size_t> sizes;
  while (auto next = queue.next()) {
    sizes.push_back(next->text.size());
    queue.written();
  }
  return sizes;
}

TEST(OutboundQueue, APushIsQueuedUnlessTooMuchWaitsBehindTheMessageBeingWritten) {
  struct Case {
    const char* name;
    std::size_t writing;              // the size of the message being written (0: none)
    std::vector<std::size_t> queued;  // waiting before the push
    std::size_t pushed;
    OutboundQueue::Pushed expected;
  };
  const std::vector<Case> cases = {
      {"the first message, however large, when none is written", 0, {}, 10 * kBound, OutboundQueue::Pushed::Queued},
      {"behind a large message being written", 10 * kBound, {}, kBound, OutboundQueue::Pushed::Queued},
      {"up to the bound behind one being written", 10, {60}, 40, OutboundQueue::Pushed::Queued},
      {"past the bound behind one being written", 10, {60}, 41, OutboundQueue::Pushed::OverBound},
      {"one larger than the bound behind one being written", 10, {}, kBound + 1, OutboundQueue::Pushed::OverBound},
      {"a large next one counts nothing while none is written", 0, {10 * kBound}, kBound, OutboundQueue::Pushed::Queued},
      {"past the bound behind the next one", 0, {10 * kBound, kBound}, 1, OutboundQueue::Pushed::OverBound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundQueue queue(kBound);
    if (c.writing != 0) {
      ASSERT_EQ(queue.push(message(c.writing)).outcome, OutboundQueue::Pushed::Queued);
      ASSERT_TRUE(queue.next());
    }
    for (auto bytes : c.queued) ASSERT_EQ(queue.push(message(bytes)).outcome, OutboundQueue::Pushed::Queued);
    auto [signal, receiver] = async::oneshot<Written>();
    auto item = message(c.pushed, std::move(signal));
    const auto pushed = queue.push(std::move(item));
    EXPECT_EQ(pushed.outcome, c.expected);
    // A refused message keeps its signal, for its caller to drop after its lock.
    { OutboundMessage gone = std::move(item); }
    EXPECT_EQ(receiver.try_recv().has_value(), c.expected != OutboundQueue::Pushed::Queued);
    EXPECT_EQ(pushed.ticket != 0, c.expected == OutboundQueue::Pushed::Queued);
    std::vector<std::size_t> left = c.queued;
    if (c.expected == OutboundQueue::Pushed::Queued) left.push_back(c.pushed);
    queue.written();
    EXPECT_EQ(write_all(queue), left);
    EXPECT_EQ(queue.waiting_bytes(), 0u);
  }
}

// One message at a time, in order; a message still waiting is withdrawn,
// the one being written is finished; each write's signal comes back with it.
TEST(OutboundQueue, MessagesAreWrittenOneAtATimeInOrderAndOnlyWaitingOnesAreWithdrawn) {
  OutboundQueue queue(kBound);
  auto [a_signal, a] = async::oneshot<Written>();
  auto [b_signal, b] = async::oneshot<Written>();
  auto [c_signal, c] = async::oneshot<Written>();
  const auto first = queue.push(message(1, std::move(a_signal))).ticket;
  const auto second = queue.push(message(2, std::move(b_signal))).ticket;
  const auto third = queue.push(message(3, std::move(c_signal))).ticket;
  EXPECT_EQ(queue.waiting(), 3u);
  EXPECT_EQ(queue.waiting_bytes(), 6u);

  auto writing = queue.next();
  ASSERT_TRUE(writing);
  EXPECT_EQ(writing->text.size(), 1u);
  EXPECT_TRUE(queue.writing());
  EXPECT_FALSE(queue.next()) << "a second message while one is being written";
  EXPECT_EQ(queue.withdraw(first).outcome, OutboundQueue::Withdrawn::Writing);

  auto removed = queue.withdraw(second);
  EXPECT_EQ(removed.outcome, OutboundQueue::Withdrawn::Removed);
  ASSERT_TRUE(removed.written);
  removed.written.reset();  // the caller's, dropped after its lock
  auto dropped = b.try_recv();
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped) << "a withdrawn message's signal goes unsent";
  EXPECT_EQ(queue.withdraw(second).outcome, OutboundQueue::Withdrawn::Gone);
  EXPECT_EQ(queue.waiting_bytes(), 3u);

  auto done = queue.written();
  ASSERT_TRUE(done);
  done->send(Written{});
  auto told = a.try_recv();
  ASSERT_TRUE(told && *told);
  EXPECT_TRUE(**told);
  EXPECT_EQ(queue.withdraw(first).outcome, OutboundQueue::Withdrawn::Gone);

  writing = queue.next();
  ASSERT_TRUE(writing);
  EXPECT_EQ(writing->text.size(), 3u);
  EXPECT_FALSE(c.try_recv()) << "told before its write is out";
  queue.written()->send(unexpected(TransportError(TransportError::Kind::Io, "broken")));
  auto failed = c.try_recv();
  ASSERT_TRUE(failed && *failed);
  EXPECT_FALSE(**failed);
  EXPECT_EQ(queue.withdraw(third).outcome, OutboundQueue::Withdrawn::Gone);
  EXPECT_FALSE(queue.next());
  EXPECT_FALSE(queue.written());
}

// A message taken and put back unwritten (its writer would have had to
// wait) is the next again, ahead of what was queued behind it meanwhile,
// with its ticket and its signal; once the queue is drained it is dropped.
TEST(OutboundQueue, AMessagePutBackIsTheNextAgain) {
  OutboundQueue queue(kBound);
  auto [signal, receiver] = async::oneshot<Written>();
  const auto first = queue.push(message(1, std::move(signal))).ticket;
  auto taken = queue.next();
  ASSERT_TRUE(taken);
  ASSERT_EQ(queue.push(message(2)).outcome, OutboundQueue::Pushed::Queued);
  queue.put_back(std::move(*taken));
  EXPECT_FALSE(queue.writing());
  EXPECT_EQ(queue.waiting_bytes(), 3u);
  EXPECT_EQ(queue.withdraw(first).outcome, OutboundQueue::Withdrawn::Removed) << "its ticket still names it";

  ASSERT_EQ(queue.push(message(3, std::nullopt)).outcome, OutboundQueue::Pushed::Queued);
  auto [again_signal, again] = async::oneshot<Written>();
  ASSERT_EQ(queue.push(message(4, std::move(again_signal))).outcome, OutboundQueue::Pushed::Queued);
  EXPECT_EQ(queue.next()->text.size(), 2u);
  queue.written();
  taken = queue.next();
  ASSERT_EQ(taken->text.size(), 3u);
  queue.put_back(std::move(*taken));
  EXPECT_EQ(write_all(queue), (std::vector<std::size_t>{3, 4}));
  EXPECT_TRUE(again.try_recv()) << "the signal of the last one written";

  ASSERT_EQ(queue.push(message(5)).outcome, OutboundQueue::Pushed::Queued);
  taken = queue.next();
  queue.drain();
  queue.put_back(std::move(*taken));
  EXPECT_EQ(queue.waiting(), 0u);
  EXPECT_FALSE(queue.next());
}

// drain() hands back the signal of every message waiting and of the one
// being written, and the queue takes nothing more.
TEST(OutboundQueue, ADrainedQueueHandsBackEverySignalAndTakesNothingMore) {
  OutboundQueue queue(kBound);
  std::vector<async::OneShotReceiver<Written>> receivers;
  for (std::size_t bytes : {4, 5, 6}) {
    auto [signal, receiver] = async::oneshot<Written>();
    receivers.push_back(std::move(receiver));
    ASSERT_EQ(queue.push(message(bytes, std::move(signal))).outcome, OutboundQueue::Pushed::Queued);
  }
  ASSERT_EQ(queue.push(message(7)).outcome, OutboundQueue::Pushed::Queued);  // one without a signal
  ASSERT_TRUE(queue.next());
  auto signals = queue.drain();
  EXPECT_EQ(signals.size(), 3u);
  for (auto& receiver : receivers) EXPECT_FALSE(receiver.try_recv()) << "dropped under the owner's lock";
  signals.clear();
  for (auto& receiver : receivers) {
    auto settled = receiver.try_recv();
    ASSERT_TRUE(settled);
    EXPECT_FALSE(*settled);
  }
  EXPECT_TRUE(queue.closed());
  EXPECT_EQ(queue.waiting_bytes(), 0u);
  EXPECT_FALSE(queue.writing());
  EXPECT_FALSE(queue.written()) << "the write under way at the drain is nobody's to tell";
  auto late = message(1);
  EXPECT_EQ(queue.push(std::move(late)).outcome, OutboundQueue::Pushed::Closed);
  EXPECT_FALSE(queue.next());
}

}  // namespace
}  // namespace qm::mcp
