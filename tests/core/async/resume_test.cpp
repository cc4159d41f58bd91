// How a woken task resumes: posted after the waker goes on, or in place,
// inside the waking call, when the waker runs on the task's own thread.
#include "core/async/channel.hpp"
#include "core/async/notifier.hpp"

#include "core/async/async_test_support.hpp"
#include "core/async/task_set.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qm::async {
namespace {

using namespace std::chrono_literals;

// Set by a waiter once it has resumed.
struct Woken {
  bool done = false;
  std::thread::id on;
  void mark() {
    done = true;
    on = std::this_thread::get_id();
  }
};

// One primitive, its wait and its wake-up.
struct Primitive {
  std::string name;
  // Starts a task that waits with `how` and marks `*woken` once it has resumed.
  std::function<TaskHandle(Executor, Resume how, Woken* woken)> start_waiter;
  std::function<void()> wake;
};

std::vector<Primitive> primitives() {
  auto [tx, rx] = channel<int>(4);
  auto channel_ends = std::make_shared<std::pair<Sender<int>, Receiver<int>>>(std::move(tx), std::move(rx));
  auto notifier = std::make_shared<Notifier>();
  return {
      {"channel",
       [channel_ends](Executor executor, Resume how, Woken* woken) {
         return spawn(executor, [](auto ends, Resume how, Woken* woken) -> Task<void> {
           auto item = co_await ends->second.recv(how);
           EXPECT_EQ(item, 7);
           woken->mark();
         }(channel_ends, how, woken));
       },
       [channel_ends] { EXPECT_FALSE(channel_ends->first.try_send(7)); }},
      {"notifier",
       [notifier](Executor executor, Resume how, Woken* woken) {
         return spawn(executor, [](std::shared_ptr<Notifier> notifier, Resume how, Woken* woken) -> Task<void> {
           co_await notifier->wait(how);
           woken->mark();
         }(notifier, how, woken));
       },
       [notifier] { notifier->notify_one(); }},
  };
}

TEST(Resume, InPlaceRunsTheWaiterInsideTheWakeUpOnItsThreadAndPostedAfter) {
  for (const Resume how : {Resume::Posted, Resume::InPlace}) {
    for (const auto& primitive : primitives()) {
      SCOPED_TRACE(primitive.name + (how == Resume::InPlace ? " in place" : " posted"));
      Runtime runtime(1);
      block_on(runtime.executor(), [](const Primitive& primitive, Resume how) -> Task<void> {
        Woken woken;
        auto waiter = primitive.start_waiter(co_await asio::this_coro::executor, how, &woken);
        co_await test::yield();  // the waiter is waiting now
        EXPECT_FALSE(woken.done);
        primitive.wake();
        EXPECT_EQ(woken.done, how == Resume::InPlace);
        co_await waiter.join();
        EXPECT_TRUE(woken.done);
      }(primitive, how));
    }
  }
}

TEST(Resume, AWakerOnAnotherThreadLeavesTheWaiterOnItsOwn) {
  for (const auto& primitive : primitives()) {
    SCOPED_TRACE(primitive.name);
    Runtime runtime(1);
    std::thread::id runtime_thread;
    Woken woken;
    TaskHandle waiter;
    block_on(runtime.executor(), [](const Primitive& primitive, Woken* woken, TaskHandle* waiter,
                                    std::thread::id* id) -> Task<void> {
      *id = std::this_thread::get_id();
      *waiter = primitive.start_waiter(co_await asio::this_coro::executor, Resume::InPlace, woken);
      co_await test::yield();
    }(primitive, &woken, &waiter, &runtime_thread));
    primitive.wake();  // from the test's thread
    block_on(runtime.executor(), [](TaskHandle* waiter) -> Task<void> { co_await waiter->join(); }(&waiter));
    EXPECT_TRUE(woken.done);
    EXPECT_EQ(woken.on, runtime_thread);
  }
}

TEST(Resume, ACancelledInPlaceWaitEndsAsAnyOther) {
  Runtime runtime(1);
  auto [tx, rx] = channel<int>(1);
  block_on(runtime.executor(), [](Receiver<int>* rx) -> Task<void> {
    EXPECT_FALSE(co_await with_timeout(rx->recv(Resume::InPlace), 10ms));
  }(&rx));
  EXPECT_FALSE(tx.try_send(1));  // nothing was taken by the cancelled wait
  EXPECT_EQ(rx.try_recv(), 1);
}

}  // namespace
}  // namespace qm::async
