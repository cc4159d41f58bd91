#include "core/async/oneshot.hpp"

#include "core/async/async_test_support.hpp"
#include "core/async/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace qm::async {
namespace {

using Item = std::unique_ptr<int>;

// The value reaches the receiver whichever end comes first, and in place
// when asked: the receiver has run before send() returns.
TEST(OneShotTest, TheValueArrivesWhetherSentBeforeOrWhileTheReceiverWaits) {
  Runtime runtime(1);
  block_on(runtime.executor(), []() -> Task<void> {
    {
      auto [tx, rx] = oneshot<Item>();
      tx.send(std::make_unique<int>(1));
      auto got = co_await rx.recv();
      EXPECT_TRUE(got && *got && **got == 1);
    }
    {
      auto [tx, rx] = oneshot<Item>();
      std::optional<Item> got;
      bool done = false;
      auto waiting = spawn(co_await asio::this_coro::executor,
                           [](OneShotReceiver<Item> rx, std::optional<Item>* got, bool* done) -> Task<void> {
                             *got = co_await rx.recv(Resume::InPlace);
                             *done = true;
                           }(std::move(rx), &got, &done));
      co_await test::yield();
      EXPECT_FALSE(done);
      tx.send(std::make_unique<int>(2));
      EXPECT_TRUE(done) << "an in-place receiver on the sender's thread runs inside send()";
      EXPECT_TRUE(got && *got && **got == 2);
      co_await waiting.join();
    }
  }());
}

// A sender that goes unsent (dropped, or replaced by another) gives nullopt;
// a cancelled receiver gets operation_aborted, and a later send is dropped.
TEST(OneShotTest, AnUnsentSenderGivesNothingAndACancelledWaitLosesNothing) {
  Runtime runtime(1);
  block_on(runtime.executor(), []() -> Task<void> {
    {
      auto [tx, rx] = oneshot<Item>();
      auto waiting = spawn(co_await asio::this_coro::executor, [](OneShotReceiver<Item> rx) -> Task<void> {
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
      }(std::move(rx)));
      co_await test::yield();
      { OneShotSender<Item> gone = std::move(tx); }
      co_await waiting.join();
    }
    {
      auto [tx, rx] = oneshot<Item>();
      auto [other, unused] = oneshot<Item>();
      tx = std::move(other);  // the first is settled unsent
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
      auto [tx, rx] = oneshot<Item>();
      std::atomic<test::Outcome> outcome{test::Outcome::Pending};
      auto waiting = spawn(co_await asio::this_coro::executor,
                           test::record([](OneShotReceiver<Item> rx) -> Task<void> { co_await rx.recv(); }(std::move(rx)),
                                        &outcome));
      co_await test::yield();
      waiting.abort();
      co_await waiting.join();
      EXPECT_EQ(outcome, test::Outcome::Aborted);
      tx.send(std::make_unique<int>(3));
    }
  }());
}

// A sender on another thread wakes a receiver on the runtime.
TEST(OneShotTest, ASenderOnAnotherThreadWakesTheReceiver) {
  Runtime runtime(2);
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = oneshot<int>();
    std::thread sender([tx = std::move(tx), i]() mutable { tx.send(i); });
    auto got = block_on(runtime.executor(), rx.recv());
    sender.join();
    ASSERT_EQ(got, i);
  }
}

// try_recv() tells an unsettled one-shot from a sent and an unsent one, without a wait.
TEST(OneShotTest, TryRecvTakesWhatIsSettledWithoutAWait) {
  auto [tx, rx] = oneshot<Item>();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  tx.send(std::make_unique<int>(4));
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent && *sent && **sent);
  EXPECT_EQ(***sent, 4);

  auto [unsent, rx2] = oneshot<Item>();
  { OneShotSender<Item> gone = std::move(unsent); }
  auto dropped = rx2.try_recv();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, std::nullopt);
}

}  // namespace
}  // namespace qm::async
