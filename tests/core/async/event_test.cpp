#include "core/async/event.hpp"

#include "core/async/async_test_support.hpp"
#include "core/async/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qm::async {
namespace {

using namespace std::chrono_literals;
using test::Outcome;

// Those waiting when it is set resume, those that come later pass, a
// cancelled wait throws; a copy is the same signal.
TEST(EventTest, WakesEveryWaiterOnceSetAndLetsLaterOnesThrough) {
  Runtime runtime(4);
  Event event;
  block_on(runtime.executor(), [](Event event) -> Task<void> {
    TaskSet waiters(co_await asio::this_coro::executor);
    std::atomic<int> woken{0};
    for (int i = 0; i < 5; ++i) {
      waiters.spawn([](Event event, std::atomic<int>* woken) -> Task<void> {
        co_await event.wait();
        ++*woken;
      }(event, &woken));
    }
    EXPECT_FALSE(co_await with_timeout(event.wait(), 10ms));  // the time-out cancels this one
    EXPECT_FALSE(event.is_set());
    Event copy = event;
    copy.set();
    co_await waiters.join_all();
    EXPECT_EQ(woken, 5);
    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(co_await with_timeout(event.wait(), 5s));
  }(event));
}

}  // namespace
}  // namespace qm::async
