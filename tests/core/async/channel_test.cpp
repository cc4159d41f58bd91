#include "core/async/channel.hpp"

#include "core/async/async_test_support.hpp"
#include "core/async/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::async {
namespace {

using namespace std::chrono_literals;
using Item = std::unique_ptr<int>;

Item item(int value) { return std::make_unique<int>(value); }

TEST(ChannelTest, CapacityBackPressureAndMoveOnlyItems) {
  Runtime runtime(4);
  auto [tx, rx] = channel<Item>(2);
  EXPECT_FALSE(tx.try_send(item(1)));
  EXPECT_FALSE(tx.try_send(item(2)));
  auto third = item(3);
  EXPECT_EQ(tx.try_send(std::move(third)), TrySendError::Full);
  ASSERT_TRUE(third) << "a failed try_send must leave the value alone";
  EXPECT_EQ(*third, 3);
  EXPECT_EQ(rx.size(), 2u);

  block_on(runtime.executor(), [](Sender<Item> tx, Receiver<Item>* rx) -> Task<void> {
    EXPECT_FALSE(co_await with_timeout(tx.send(item(3)), 10ms)) << "no room, so the send must wait";
    auto waiting = spawn(co_await asio::this_coro::executor, [](Sender<Item> tx) -> Task<void> {
      EXPECT_TRUE(co_await tx.send(item(3)));
      EXPECT_TRUE(co_await tx.send(item(4)));
    }(tx));
    for (int expected = 1; expected <= 4; ++expected) {
      auto next = co_await rx->recv();
      EXPECT_TRUE(next && *next && **next == expected);
      EXPECT_LE(rx->size(), 2u);
    }
    co_await waiting.join();
  }(tx, &rx));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(ChannelTest, ZeroCapacityIsRefused) { EXPECT_THROW(channel<int>(0), std::invalid_argument); }

std::size_t length(const std::string& text) { return text.size(); }

// A channel bounded by bytes: what try_send lets in, item by item.
TEST(ChannelTest, ByteBoundLetsAnItemInWhileTheSumFitsAndAnyItemIntoAnEmptyQueue) {
  struct Step {
    std::optional<std::string> send;  // nullopt: take the first item instead
    bool queued;
  };
  const std::vector<Step> steps = {
      {"aaaa", true}, {"bbbbbb", true},                 // 10 of 10 bytes
      {"c", false},                                     // one byte too many
      {std::nullopt, true}, {"c", true},                // "aaaa" taken: 7 bytes
      {"ddd", true},                                    // exactly 10 again, and 3 items
      {"", false},                                      // the count still bounds
      {std::nullopt, true}, {std::nullopt, true}, {std::nullopt, true},
      {std::string(50, 'e'), true},                     // larger than the bound, into an empty queue
      {"f", false},                                     // but nothing beside it
      {"", true},                                       // but an item of no bytes does
      {std::nullopt, true}, {"f", true},
  };
  auto [tx, rx] = channel<std::string>(3, 10, length);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (!steps[i].send) {
      EXPECT_TRUE(rx.try_recv());
      continue;
    }
    auto value = *steps[i].send;
    const auto error = tx.try_send(std::move(value));
    EXPECT_EQ(!error, steps[i].queued);
    if (error) {
      EXPECT_EQ(*error, TrySendError::Full);
      EXPECT_EQ(value, *steps[i].send) << "a failed try_send must leave the value alone";
    }
  }
  EXPECT_THROW((channel<std::string>(1, 10, nullptr)), std::invalid_argument);
}

// Waiting senders get in by arrival order as bytes are freed, several at
// once when they fit; a cancelled sender at the front lets the next one in.
TEST(ChannelTest, ByteBoundAdmitsWaitingSendersInOrder) {
  Runtime runtime(4);
  auto [tx, rx] = channel<std::string>(10, 10, length);
  block_on(runtime.executor(), [](Sender<std::string> tx, Receiver<std::string> rx) -> Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    EXPECT_TRUE(co_await tx.send(std::string(8, 'a')));
    auto send = [](Sender<std::string> tx, std::string text) -> Task<void> {
      EXPECT_TRUE(co_await tx.send(std::move(text)));
    };
    auto b = spawn(executor, send(tx, std::string(5, 'b')));
    EXPECT_TRUE(co_await test::eventually([&] { return rx.size() == 1; }));
    co_await sleep_for(5ms);
    auto c = spawn(executor, send(tx, "c"));
    co_await sleep_for(5ms);
    EXPECT_EQ(tx.try_send(std::string("d")), TrySendError::Full) << "try_send must not overtake waiting senders";
    EXPECT_EQ(rx.size(), 1u) << "the small sender must wait behind the large one";

    // Taking the 8 bytes lets both waiting senders in at once.
    EXPECT_EQ(co_await rx.recv(), std::string(8, 'a'));
    co_await b.join();
    co_await c.join();
    EXPECT_EQ(rx.size(), 2u);

    // 6 bytes queued: a sender of 9 waits, one of 1 waits behind it, and the
    // first giving up lets the second in without any item taken.
    auto gives_up = [](Sender<std::string> tx) -> Task<void> {
      EXPECT_FALSE(co_await with_timeout(tx.send(std::string(9, 'g')), 20ms));
    };
    auto g = spawn(executor, gives_up(tx));
    co_await sleep_for(5ms);
    auto h = spawn(executor, send(tx, "h"));
    co_await g.join();
    co_await h.join();
    EXPECT_EQ(co_await rx.recv(), std::string(5, 'b'));
    EXPECT_EQ(co_await rx.recv(), "c");
    EXPECT_EQ(co_await rx.recv(), "h");
  }(std::move(tx), std::move(rx)));
}

// A plain thread waits for room with send_blocking; it is freed with false
// when the receiver goes.
TEST(ChannelTest, SendBlockingFromAPlainThread) {
  Runtime runtime(2);
  auto [tx, rx] = channel<Item>(2);
  constexpr int kCount = 5000;
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  std::thread feeder([tx = std::move(tx), &sent, &refused]() mutable {
    for (int i = 0; i < kCount; ++i) {
      ASSERT_TRUE(tx.send_blocking(item(i)));
      ++sent;
    }
    // Nobody takes these: the third send waits until the receiver goes.
    EXPECT_TRUE(tx.send_blocking(item(-1)));
    EXPECT_TRUE(tx.send_blocking(item(-1)));
    refused = !tx.send_blocking(item(-1));
  });
  block_on(runtime.executor(), [](Receiver<Item>* rx, const std::atomic<int>* sent) -> Task<void> {
    for (int expected = 0; expected < kCount; ++expected) {
      auto next = co_await rx->recv();
      EXPECT_TRUE(next && *next && **next == expected);
      EXPECT_LE(rx->size(), 2u);
      EXPECT_LE(*sent, expected + 3) << "the thread must wait for room";
    }
    EXPECT_TRUE(co_await test::eventually([&] { return rx->size() == 2; }));
  }(&rx, &sent));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(refused);
  { auto gone = std::move(rx); }
  feeder.join();
  EXPECT_TRUE(refused);
}

TEST(ChannelTest, ClosesWhenTheLastSenderGoesAndDrainsFirst) {
  Runtime runtime(4);
  auto [tx, rx] = channel<int>(8);
  {
    auto copy = tx;
    auto moved = std::move(tx);
    EXPECT_FALSE(copy.try_send(1));
    EXPECT_FALSE(moved.try_send(2));
  }
  block_on(runtime.executor(), [](Receiver<int>* rx) -> Task<void> {
    EXPECT_EQ(co_await rx->recv(), 1);
    EXPECT_EQ(co_await rx->recv(), 2);
    EXPECT_EQ(co_await rx->recv(), std::nullopt);
    EXPECT_EQ(co_await rx->recv(), std::nullopt);
  }(&rx));
}

TEST(ChannelTest, LastSenderGoingWakesAWaitingReceiver) {
  Runtime runtime(4);
  auto [tx, rx] = channel<int>(1);
  block_on(runtime.executor(), [](Sender<int> tx, Receiver<int> rx) -> Task<void> {
    auto receiver = spawn(co_await asio::this_coro::executor, [](Receiver<int> rx) -> Task<void> {
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }(std::move(rx)));
    co_await sleep_for(5ms);  // usually parked in recv() by now; correct either way
    { auto last = std::move(tx); }
    co_await receiver.join();
  }(std::move(tx), std::move(rx)));
}

TEST(ChannelTest, ReceiverCloseRefusesSendsKeepsItemsAndFreesWaitingSenders) {
  Runtime runtime(4);
  auto [tx, rx] = channel<int>(1);
  block_on(runtime.executor(), [](Sender<int> tx, Receiver<int> rx) -> Task<void> {
    EXPECT_TRUE(co_await tx.send(1));
    std::atomic<int> refused{0};
    TaskSet senders(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      senders.spawn([](Sender<int> tx, std::atomic<int>* refused) -> Task<void> {
        if (!co_await tx.send(2)) ++*refused;
      }(tx, &refused));
    }
    co_await sleep_for(5ms);
    rx.close();
    co_await senders.join_all();
    EXPECT_EQ(refused, 3);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3), TrySendError::Closed);
    EXPECT_FALSE(co_await tx.send(3));
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }(std::move(tx), std::move(rx)));
}

TEST(ChannelTest, DroppedReceiverClosesAndReleasesQueuedItems) {
  auto probe = std::make_shared<int>(0);
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  EXPECT_TRUE(tx.send(probe));
  EXPECT_TRUE(tx.send(probe));
  EXPECT_EQ(probe.use_count(), 3);
  { auto gone = std::move(rx); }
  EXPECT_EQ(probe.use_count(), 1);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(probe));
  EXPECT_EQ(probe.use_count(), 1);
}

// Producers each send 0..kItems-1; the receiver checks every producer's
// sequence arrives whole and in order.
struct Tally {
  explicit Tally(int producers) : next(producers, 0) {}
  std::vector<int> next;
  bool in_order = true;

  void take(std::pair<int, int> item) {
    auto [producer, value] = item;
    if (value != next[producer]) in_order = false;
    next[producer] = value + 1;
  }
};

constexpr int kProducers = 8;
constexpr int kItems = 1500;

Task<void> produce(Sender<std::pair<int, int>> tx, int producer) {
  for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await tx.send({producer, i}));
}

TEST(ChannelTest, ManyProducersOnManyThreadsLoseNothing) {
  Runtime runtime(4);
  auto [tx, rx] = channel<std::pair<int, int>>(4);
  Tally tally(kProducers);
  {
    TaskSet producers(runtime.executor());
    for (int p = 0; p < kProducers; ++p) producers.spawn(produce(tx, p));
    { auto last = std::move(tx); }  // the channel closes once every producer is done
    block_on(runtime.executor(), [](Receiver<std::pair<int, int>>* rx, Tally* tally) -> Task<void> {
      while (auto next = co_await rx->recv()) tally->take(*next);
    }(&rx, &tally));
  }
  EXPECT_TRUE(tally.in_order);
  EXPECT_EQ(tally.next, std::vector<int>(kProducers, kItems));
}

// Every send and receive is cut off by a time-out of a few microseconds, so
// grants and cancellations race all the time. A send that timed out is
// repeated; a send reported done must not be repeated. Nothing may be lost or
// doubled.
TEST(ChannelTest, CancelledSendsAndReceivesLoseNothing) {
  Runtime runtime(4);
  auto [tx, rx] = channel<std::pair<int, int>>(2);
  Tally tally(kProducers);
  std::atomic<int> timeouts{0};
  {
    TaskSet producers(runtime.executor());
    for (int p = 0; p < kProducers; ++p) {
      producers.spawn([](Sender<std::pair<int, int>> tx, int producer, std::atomic<int>* timeouts) -> Task<void> {
        for (int i = 0; i < kItems / 3;) {
          auto sent = co_await with_timeout(tx.send({producer, i}), std::chrono::microseconds(i % 7));
          if (!sent) {
            ++*timeouts;
            continue;
          }
          EXPECT_TRUE(*sent);
          ++i;
        }
      }(tx, p, &timeouts));
    }
    { auto last = std::move(tx); }
    block_on(runtime.executor(), [](Receiver<std::pair<int, int>>* rx, Tally* tally,
                                    std::atomic<int>* timeouts) -> Task<void> {
      for (int round = 0;; ++round) {
        auto next = co_await with_timeout(rx->recv(), std::chrono::microseconds(round % 5));
        if (!next) {
          ++*timeouts;
          continue;
        }
        if (!*next) break;
        tally->take(**next);
      }
    }(&rx, &tally, &timeouts));
  }
  EXPECT_TRUE(tally.in_order);
  EXPECT_EQ(tally.next, std::vector<int>(kProducers, kItems / 3));
  EXPECT_GT(timeouts, 0) << "the time-outs never fired, so nothing raced";
}

TEST(ChannelTest, UnboundedChannelFedFromAPlainThread) {
  Runtime runtime(2);
  auto [tx, rx] = unbounded_channel<Item>();
  constexpr int kCount = 20000;
  std::thread feeder([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(tx.send(item(i)));
  });  // the sender goes with the thread's function object
  int received = 0;
  bool in_order = true;
  block_on(runtime.executor(), [](Receiver<Item>* rx, int* received, bool* in_order) -> Task<void> {
    while (auto next = co_await rx->recv()) {
      if (**next != *received) *in_order = false;
      ++*received;
    }
  }(&rx, &received, &in_order));
  feeder.join();
  EXPECT_EQ(received, kCount);
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace qm::async
