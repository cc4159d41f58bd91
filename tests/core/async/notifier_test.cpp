/*
 * Pins down how wake-ups are stored and handed out: a single permit is kept when nobody waits,
 * notify_one() frees one waiter, notify_all() frees the present ones and keeps nothing, and
 * destruction aborts a wait. Tests that need their waiters parked use a runtime of one thread,
 * where yielding lets the spawned tasks run up to their wait. The ping-pong test uses four threads
 * instead, so that notifications and waits really race.
 */
#include "core/async/notifier.hpp"

#include "core/async/async_test_support.hpp"
#include "core/async/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qm::async {
namespace {

using namespace std::chrono_literals;
using test::Outcome;

TEST(NotifierTest, PermitGivenBeforeTheWaitIsKeptOnce) {
  Runtime runtime(4);
  Notifier notifier;
  notifier.notify_one();
  notifier.notify_one();  // still one permit
  block_on(runtime.executor(), [](Notifier* notifier) -> Task<void> {
    // The 5 s only limit a hang, as the stored permit should end this wait at once. Had the two
    // calls added up, the second wait would succeed too.
    EXPECT_TRUE(co_await with_timeout(notifier->wait(), 5s));
    EXPECT_FALSE(co_await with_timeout(notifier->wait(), 10ms));
  }(&notifier));
}

// Spawns `count` tasks that wait on `notifier` and then count themselves in
// `woken`. On a runtime of one thread they are all parked once this returns.
Task<void> park(TaskSet* waiters, int count, Notifier* notifier, std::atomic<int>* woken) {
  for (int i = 0; i < count; ++i) {
    waiters->spawn([](Notifier* notifier, std::atomic<int>* woken) -> Task<void> {
      co_await notifier->wait();
      ++*woken;
    }(notifier, woken));
  }
  // The only thread is busy with this coroutine until it yields. A notify_all() sent before the
  // tasks wait would be lost to them, and joining them would hang.
  co_await test::yield();
  co_await test::yield();
}

TEST(NotifierTest, NotifyAllWakesCurrentWaitersAndStoresNothing) {
  Runtime runtime(1);
  Notifier notifier;
  std::atomic<int> woken{0};
  block_on(runtime.executor(), [](Notifier* notifier, std::atomic<int>* woken) -> Task<void> {
    TaskSet waiters(co_await asio::this_coro::executor);
    co_await park(&waiters, 5, notifier, woken);
    notifier->notify_all();
    co_await waiters.join_all();
    EXPECT_EQ(*woken, 5);
    // A permit left behind by notify_all() would let this wait succeed.
    EXPECT_FALSE(co_await with_timeout(notifier->wait(), 10ms));
  }(&notifier, &woken));
}

TEST(NotifierTest, NotifyOneWakesExactlyOneWaiter) {
  Runtime runtime(1);
  Notifier notifier;
  std::atomic<int> woken{0};
  block_on(runtime.executor(), [](Notifier* notifier, std::atomic<int>* woken) -> Task<void> {
    TaskSet waiters(co_await asio::this_coro::executor);
    co_await park(&waiters, 3, notifier, woken);
    for (int expected = 1; expected <= 3; ++expected) {
      notifier->notify_one();
      // Several turns, so that a second waiter freed by the same call would also have run and
      // pushed the count past `expected`.
      for (int i = 0; i < 4; ++i) co_await test::yield();
      EXPECT_EQ(*woken, expected);
    }
    co_await waiters.join_all();
  }(&notifier, &woken));
}

// Two tasks hand a turn back and forth; a lost wake-up would hang.
TEST(NotifierTest, PingPongAcrossThreadsLosesNoWakeUp) {
  Runtime runtime(4);
  Notifier ping;
  Notifier pong;
  constexpr int kRounds = 5000;
  block_on(runtime.executor(), [](Notifier* ping, Notifier* pong) -> Task<void> {
    auto partner = spawn(co_await asio::this_coro::executor, [](Notifier* ping, Notifier* pong) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        co_await ping->wait();
        pong->notify_one();
      }
    }(ping, pong));
    for (int i = 0; i < kRounds; ++i) {
      // The partner may not be waiting yet, in which case the permit is kept for it. One permit is
      // enough, because the next ping is sent only after the pong for this one.
      ping->notify_one();
      co_await pong->wait();
    }
    co_await partner.join();
  }(&ping, &pong));
}

TEST(NotifierTest, DestroyedNotifierAbortsItsWaiters) {
  Runtime runtime(1);
  std::atomic<Outcome> outcome{Outcome::Pending};
  block_on(runtime.executor(), [](std::atomic<Outcome>* outcome) -> Task<void> {
    auto notifier = std::make_unique<Notifier>();
    auto waiter = spawn(co_await asio::this_coro::executor, test::record(notifier->wait(), outcome));
    co_await test::yield();
    co_await test::yield();
    // The waiter is still parked here, so only the destructor can end its wait; if it did not, the
    // join below would hang.
    notifier.reset();
    co_await waiter.join();
  }(&outcome));
  EXPECT_EQ(outcome, Outcome::Aborted);
}

}  // namespace
}  // namespace qm::async
