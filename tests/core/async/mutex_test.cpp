/*
 * Checks that the coroutine mutex admits one holder at a time, serves waiters by arrival, skips
 * those that gave up and is free again after each race. The contended tests run tasks on four
 * threads and pass them raw pointers to locals of the test, so the tasks are joined before those
 * locals are read or go. Plain data is protected by the mutex alone, with atomics beside it to
 * report an overlap or an outcome. A try_lock() that succeeds serves as proof that nobody holds
 * the lock any more.
 */
#include "core/async/mutex.hpp"

#include "core/async/async_test_support.hpp"
#include "core/async/task_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace qm::async {
namespace {

using namespace std::chrono_literals;
using test::Outcome;

TEST(MutexTest, ExcludesManyTasksOnManyThreads) {
  Runtime runtime(4);
  Mutex mutex;
  int counter = 0;  // guarded by `mutex`; the thread sanitizer sees any overlap
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kTasks = 64;
  constexpr int kRounds = 100;
  TaskSet tasks(runtime.executor());
  for (int t = 0; t < kTasks; ++t) {
    tasks.spawn([](Mutex* mutex, int* counter, std::atomic<int>* inside, std::atomic<bool>* overlapped) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mutex->lock();
        // fetch_add() returns the count before the addition: a lone holder gets 0, a second one
        // inside at the same time would get 1 and raise the flag.
        if (inside->fetch_add(1) != 0) *overlapped = true;
        // Read and write-back are separate steps, so a second holder in between would overwrite an
        // increment and the total would fall short of 64 * 100 = 6400.
        int seen = *counter;
        if (i % 3 == 0) co_await test::yield();  // held across a suspension
        *counter = seen + 1;
        // Counted out while the guard is still held; after the release, the next holder could
        // still see 1 and report a false overlap.
        inside->fetch_sub(1);
      }
    }(&mutex, &counter, &inside, &overlapped));
  }
  block_on(runtime.executor(), tasks.join_all());
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_TRUE(mutex.try_lock());
}

// Waiters that arrive one after another on a strand; w1 is aborted and w2
// times out while queued, so the lock must skip them and still reach w3.
TEST(MutexTest, ServesWaitersInArrivalOrderAndSkipsCancelledOnes) {
  Runtime runtime(4);
  Mutex mutex;
  constexpr int kWaiters = 24;
  constexpr int kAborted = 1;
  constexpr int kTimedOut = 2;
  std::vector<int> order;  // guarded by `mutex`
  std::atomic<int> arrived{0};
  std::atomic<Outcome> aborted{Outcome::Pending};
  std::atomic<Outcome> timed_out{Outcome::Pending};

  // Taken before any waiter starts, so that all of them have to queue.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  // Handlers on a strand run one at a time in the order posted, so waiters reach the lock by index
  // although four threads serve them.
  auto strand = asio::make_strand(runtime.executor());
  std::vector<TaskHandle> handles;
  for (int i = 0; i < kWaiters; ++i) {
    auto waiter = [](Mutex* mutex, int i, std::vector<int>* order, std::atomic<int>* arrived) -> Task<void> {
      ++*arrived;
      auto guard = co_await mutex->lock();
      order->push_back(i);
      co_await test::yield();  // nobody may overtake while it is held
    }(&mutex, i, &order, &arrived);
    if (i == kAborted) {
      waiter = test::record(std::move(waiter), &aborted);
    } else if (i == kTimedOut) {
      waiter = [](Task<void> waiter, std::atomic<Outcome>* outcome) -> Task<void> {
        *outcome = co_await with_timeout(std::move(waiter), 20ms) ? Outcome::Completed : Outcome::Aborted;
      }(std::move(waiter), &timed_out);
    }
    handles.push_back(spawn(strand, std::move(waiter)));
  }
  // Both cancellations must be over before the holder lets go; otherwise w1 or w2 could be granted
  // the lock instead of leaving the queue.
  block_on(runtime.executor(), [](std::atomic<int>* arrived, TaskHandle* victim, std::atomic<Outcome>* aborted,
                                  std::atomic<Outcome>* timed_out) -> Task<void> {
    EXPECT_TRUE(co_await test::eventually([=] { return *arrived == kWaiters; }));
    victim->abort();
    co_await victim->join();
    EXPECT_EQ(*aborted, Outcome::Aborted);
    EXPECT_TRUE(co_await test::eventually([=] { return *timed_out != Outcome::Pending; }));
    EXPECT_EQ(*timed_out, Outcome::Aborted);
  }(&arrived, &handles[kAborted], &aborted, &timed_out));

  holder->unlock();
  block_on(runtime.executor(), [](std::vector<TaskHandle>* handles) -> Task<void> {
    for (auto& handle : *handles) co_await handle.join();
  }(&handles));
  // Expected is 0, 3, 4 and so on up to 23: 22 entries.
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) {
    if (i != kAborted && i != kTimedOut) expected.push_back(i);
  }
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mutex.try_lock());
}

// The lock is released just as the waiter's time-out fires, over and over: a
// grant that wins the race is returned, one that loses is never taken, and
// either way the lock is free afterwards.
TEST(MutexTest, GrantRacingATimeOutNeverLeaksTheLock) {
  Runtime runtime(4);
  Mutex mutex;
  std::atomic<int> granted{0};
  std::atomic<int> timed_out{0};
  block_on(runtime.executor(), [](Mutex* mutex, std::atomic<int>* granted, std::atomic<int>* timed_out) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 300; ++i) {
      auto holder = co_await mutex->lock();
      auto waiter = spawn(executor, [](Mutex* mutex, int i, std::atomic<int>* granted,
                                       std::atomic<int>* timed_out) -> Task<void> {
        // Time-outs run from 0 to 39 microseconds and the holder's sleep from 0 to 39 in another
        // order, so either side can be first: round 1 has 1 against 7, round 6 has 6 against 2.
        auto guard = co_await with_timeout(mutex->lock(), std::chrono::microseconds(i % 40));
        ++*(guard ? granted : timed_out);
      }(mutex, i, granted, timed_out));
      co_await sleep_for(std::chrono::microseconds((i * 7) % 40));
      holder.unlock();
      co_await waiter.join();
      // The guard from try_lock() is a temporary that goes within this statement, so the next
      // round finds the lock free.
      EXPECT_TRUE(mutex->try_lock()) << "lock leaked in round " << i;
    }
  }(&mutex, &granted, &timed_out));
  EXPECT_EQ(granted + timed_out, 300);
}

TEST(MutexTest, GuardIsMoveOnlyAndUnlocksOnce) {
  Mutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());

  // The optional stays engaged after the move; only the guard inside it is emptied, which is why
  // the next check looks at *first and not at first.
  Mutex::Guard moved = std::move(*first);
  EXPECT_FALSE(*first);
  EXPECT_TRUE(moved);
  first.reset();  // an emptied guard unlocks nothing
  EXPECT_FALSE(mutex.try_lock());

  moved.unlock();
  moved.unlock();
  EXPECT_FALSE(moved);
  auto second = mutex.try_lock();
  ASSERT_TRUE(second);

  Mutex other;
  Mutex::Guard reassigned = *other.try_lock();
  reassigned = std::move(*second);  // releases `other`, takes over `mutex`
  EXPECT_TRUE(other.try_lock());
  EXPECT_FALSE(mutex.try_lock());
}

}  // namespace
}  // namespace qm::async
