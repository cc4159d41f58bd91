/*
 * Exercises how tasks are run and ended: blocking a thread on a task, moving calls to a pool,
 * time-outs, cancellation, and what becomes of unfinished tasks when their runtime is destroyed.
 * Tests enter coroutines through block_on() or run_here() and get results back as values,
 * exceptions or atomics passed by pointer. Inner scopes matter: their end destroys a pool or
 * runtime, and the checks after them look at what is left. A shared_ptr held by a coroutine frame
 * shows by its use count whether that frame was destroyed.
 */
#include "core/async/runtime.hpp"

#include "core/async/async_test_support.hpp"
#include "core/async/channel.hpp"
#include "core/async/mutex.hpp"
#include "core/async/notifier.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/rwlock.hpp"
#include "core/async/task_set.hpp"
#include "core/log_capture.hpp"
#include "support/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace qm::async {
namespace {

using namespace std::chrono_literals;
using test::Outcome;

TEST(RuntimeTest, BlockOnReturnsTheValueOrRethrows) {
  Runtime runtime(2);
  EXPECT_EQ(block_on(runtime.executor(), []() -> Task<int> { co_return 7; }()), 7);
  // The yield makes the result arrive after a suspension, and the move-only type shows that it is
  // handed over without a copy.
  auto moved = block_on(runtime.executor(), []() -> Task<std::unique_ptr<int>> {
    co_await test::yield();
    co_return std::make_unique<int>(8);
  }());
  EXPECT_EQ(*moved, 8);
  EXPECT_THROW(block_on(runtime.executor(), []() -> Task<void> {
                 co_await test::yield();
                 throw std::runtime_error("failed");
               }()),
               std::runtime_error);
}

TEST(RuntimeTest, BlockingPoolHandsBackResultsAndExceptions) {
  Runtime runtime(4);
  BlockingPool pool(2);
  block_on(runtime.executor(), [](BlockingPool* pool) -> Task<void> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await spawn(strand, [](BlockingPool* pool, asio::strand<Executor> strand) -> Task<void> {
      // Taken before the first suspension. The task may resume on another runtime thread, but the
      // call runs on a pool thread, which is none of those.
      auto caller = std::this_thread::get_id();
      auto [value, worker] = co_await pool->run([] { return std::pair{41 + 1, std::this_thread::get_id()}; });
      EXPECT_EQ(value, 42);
      EXPECT_NE(worker, caller);
      EXPECT_TRUE(strand.running_in_this_thread()) << "resumed off the caller's strand";

      auto owned = co_await pool->run([] { return std::make_unique<int>(5); });
      EXPECT_EQ(*owned, 5);

      int touched = 0;
      // A named callable that returns nothing, unlike the temporaries above. The reference to
      // `touched` holds because this frame stays suspended until the call is done.
      auto touch = [&touched] { touched = 1; };
      co_await pool->run(touch);
      EXPECT_EQ(touched, 1);

      // The return type is spelled out because a lambda that only throws would be deduced as void,
      // and the case of a failing call with a result would go untested.
      EXPECT_THROW(co_await pool->run([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
    }(pool, strand)).join();
  }(&pool));
}

TEST(RuntimeTest, CancelledBlockingCallReturnsAtOnceAndTheCallStillEnds) {
  Runtime runtime(4);
  std::promise<void> release;
  std::atomic<bool> ended{false};
  {
    BlockingPool pool(1);
    block_on(runtime.executor(), [](BlockingPool* pool, std::shared_future<void> released,
                                    std::atomic<bool>* ended) -> Task<void> {
      // The job outlives the coroutine that asked for it, so it owns a copy of the future and
      // points only at `ended`, which is declared outside the pool's scope.
      auto job = [released, ended] {
        released.wait();
        *ended = true;
        return 1;
      };
      // The time-out ends the wait, not the job: that one still blocks the pool's only thread on
      // `released`, which makes the check that it has not ended certain.
      auto result = co_await with_timeout(pool->run(std::move(job)), 10ms);
      EXPECT_FALSE(result);
      EXPECT_FALSE(*ended);
    }(&pool, release.get_future().share(), &ended));
    // Must come before the pool goes: its destructor waits for the job and the job waits for this
    // promise, so the other order would deadlock.
    release.set_value();
  }  // the pool finishes its queue before it goes
  EXPECT_TRUE(ended);
}

TEST(RuntimeTest, BlockingPoolFinishesQueuedWorkBeforeItGoes) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(2);
    // 100 jobs on two threads leave a queue when the scope ends, so the full count depends on the
    // destructor running what is still queued.
    for (int i = 0; i < 100; ++i) pool.post([&done] { ++done; });
    pool.post([] { throw std::runtime_error("a failing job is logged, not fatal"); });
  }
  EXPECT_EQ(done, 100);
}

// Jobs posted after a thread has finished one run side by side on the
// threads there are, not one after the other on the thread that was awake.
TEST(RuntimeTest, BlockingPoolRunsEveryJobAndSpreadsThem) {
  {
    BlockingPool pool(3);
    std::promise<void> first;
    pool.post([&first] { first.set_value(); });
    // Waits for the first job, so that one thread has just been busy when the next three arrive.
    first.get_future().wait();
    // Three jobs that can only end once all three run at once.
    std::atomic<int> running{0};
    std::promise<void> all;
    auto all_done = all.get_future();
    for (int i = 0; i < 3; ++i) {
      // The increments give 1, 2 and 3, so exactly one job sets the promise, which may be set only
      // once. Each job holds its thread until all three have started; two queued on the same
      // thread could never get there.
      pool.post([&running, &all] {
        if (++running == 3) all.set_value();
        while (running.load() < 3) std::this_thread::yield();
      });
    }
    EXPECT_EQ(all_done.wait_for(qm::test::kDeadline), std::future_status::ready);
    // A job posted to a pool whose threads all sleep.
    std::promise<void> late;
    pool.post([&late] { late.set_value(); });
    EXPECT_EQ(late.get_future().wait_for(qm::test::kDeadline), std::future_status::ready);
  }
}

TEST(RuntimeTest, WithTimeoutYieldsTheValueOrCancelsTheTask) {
  // Several threads, and one, where tasks run without strands of their own.
  for (const std::size_t threads : {std::size_t{4}, std::size_t{1}}) {
    SCOPED_TRACE(threads);
    Runtime runtime(threads);
    // Makes sure that the loop really covers both kinds of executor: false for 4 threads, true for
    // 1.
    EXPECT_EQ(runs_on_one_thread(runtime.executor()), threads == 1);
    block_on(runtime.executor(), []() -> Task<void> {
      EXPECT_EQ(co_await with_timeout([]() -> Task<int> { co_return 3; }(), 5s), 3);

      std::atomic<Outcome> slow{Outcome::Pending};
      // The 5 ms run out long before the hour, so the value 4 is not delivered and the result is
      // empty.
      auto timed_out = co_await with_timeout(
          [](std::atomic<Outcome>* slow) -> Task<int> {
            co_await test::record(sleep_for(1h), slow);
            co_return 4;
          }(&slow),
          5ms);
      EXPECT_EQ(timed_out, std::nullopt);
      EXPECT_EQ(slow, Outcome::Aborted) << "the task has unwound before with_timeout returns";

      // An exception of the task itself passes through with_timeout() and is not turned into an
      // empty result.
      EXPECT_THROW(co_await with_timeout(
                       []() -> Task<int> {
                         co_await test::yield();
                         throw std::logic_error("inner");
                       }(),
                       5s),
                   std::logic_error);

      // For a task without a value the result only tells whether it finished: true here, false
      // when the time ran out.
      EXPECT_TRUE(co_await with_timeout(test::yield(), 5s));
      EXPECT_FALSE(co_await with_timeout(sleep_for(1h), 1ms));
    }());
  }
}

TEST(RuntimeTest, CancellingTheCallerCancelsWhatItTimes) {
  // Several threads, and one, where tasks run without strands of their own.
  for (const std::size_t threads : {std::size_t{4}, std::size_t{1}}) {
    SCOPED_TRACE(threads);
    Runtime runtime(threads);
    EXPECT_EQ(runs_on_one_thread(runtime.executor()), threads == 1);
    std::atomic<Outcome> outer{Outcome::Pending};
    std::atomic<Outcome> inner{Outcome::Pending};
    // Sleep and time-out both last an hour, so only the abort can end this. The inner record
    // watches the sleep, the outer one the caller; were the abort reported as a time-out, the
    // caller would return normally and `outer` would not be Aborted.
    auto handle = spawn(runtime.executor(), test::record(
        [](std::atomic<Outcome>* inner) -> Task<void> {
          (void)co_await with_timeout(test::record(sleep_for(1h), inner), 1h);
        }(&inner),
        &outer));
    block_on(runtime.executor(), [](TaskHandle* handle) -> Task<void> {
      // Lets the task reach its sleep first; an abort before that could leave `inner` at Pending.
      co_await sleep_for(5ms);
      handle->abort();
      co_await handle->join();
    }(&handle));
    EXPECT_EQ(inner, Outcome::Aborted);
    EXPECT_EQ(outer, Outcome::Aborted) << "an aborted caller must not see a time-out";
  }
}

TEST(RuntimeTest, SurvivesAnEscapedExceptionAndUnwindsPendingWorkWhenDestroyed) {
  {
    log::ScopedCapture capture;
    auto alive = std::make_shared<int>(0);
    {
      Runtime runtime(1);
      // The completion handler rethrows, so the exception leaves a handler on the runtime's thread
      // with no task awaiting it.
      asio::co_spawn(runtime.executor(), []() -> Task<void> {
        co_await test::yield();
        throw std::runtime_error("escaped");
      }(), [](std::exception_ptr error) { std::rethrow_exception(error); });
      // There is a single worker, so this value can only arrive if that thread survived. The sleep
      // gives the failing task time to throw first.
      EXPECT_EQ(block_on(runtime.executor(), []() -> Task<int> {
                  co_await sleep_for(5ms);
                  co_return 1;
                }()),
                1);
      // The frame keeps its own copy of `alive`, and its timer is far off, so the count returns to
      // 1 only if destroying the runtime destroys the frame.
      asio::co_spawn(runtime.executor(), [](std::shared_ptr<int> alive) -> Task<void> {
        (void)alive;
        co_await sleep_for(1h);
      }(alive), asio::detached);
    }
    EXPECT_EQ(alive.use_count(), 1) << "a parked coroutine outlived its runtime";
    EXPECT_TRUE(capture->contains("Uncaught exception in the runtime: escaped"));
  }
}

// A task parked on one of our own primitives, which it alone holds, so that
// nothing can ever wake it (a program stopped hard with such a task left)
// goes with its runtime as a task parked on a timer does: its frame, and what
// the frame holds, is destroyed.
TEST(RuntimeTest, ATaskParkedOnAPrimitiveGoesWithItsRuntime) {
  // Counts its tasks that are about to park; held by every frame.
  using Parked = std::shared_ptr<std::atomic<int>>;
  // `park` is a plain function pointer, so the lambdas below cannot capture. What a task needs
  // comes in as a parameter and lives in its frame, with no closure to keep alive.
  struct Case {
    const char* what;
    Task<void> (*park)(Parked);
  };
  const Case cases[] = {
      {"a notifier", [](Parked parked) -> Task<void> {
         Notifier never;
         ++*parked;
         co_await never.wait();
       }},
      {"an empty channel", [](Parked parked) -> Task<void> {
         // Both ends stay in the frame. Without the sender the channel would be closed, and recv()
         // would return nullopt instead of parking.
         auto [sender, receiver] = channel<int>(1);
         ++*parked;
         co_await receiver.recv();
       }},
      {"a full channel", [](Parked parked) -> Task<void> {
         auto [sender, receiver] = channel<int>(1);
         // Fills the only slot, so that the second send has to wait.
         co_await sender.send(1);
         ++*parked;
         co_await sender.send(2);
       }},
      {"a one-shot", [](Parked parked) -> Task<void> {
         auto [sender, receiver] = oneshot<int>();
         ++*parked;
         co_await receiver.recv();
       }},
      {"a held mutex", [](Parked parked) -> Task<void> {
         Mutex mutex;
         // The task waits for a lock that it holds itself: only destroying the frame can release
         // the guard.
         auto held = co_await mutex.lock();
         ++*parked;
         co_await mutex.lock();
       }},
      {"a written lock", [](Parked parked) -> Task<void> {
         RwLock lock;
         auto held = co_await lock.write();
         ++*parked;
         co_await lock.read();
       }},
      {"a task that never ends", [](Parked parked) -> Task<void> {
         auto park_on_notifier = [](Parked parked) -> Task<void> {
           Notifier never;
           ++*parked;
           co_await never.wait();
         };
         // Two frames are parked here, one on its notifier and one on the join, and both hold
         // `parked`, so the count shows whether both went.
         TaskHandle other = spawn(co_await asio::this_coro::executor, park_on_notifier(parked), "parked");
         ++*parked;
         co_await other.join();
       }},
  };
  for (const auto& c : cases) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
      auto parked = std::make_shared<std::atomic<int>>(0);
      {
        Runtime runtime(threads);
        asio::co_spawn(runtime.executor(), c.park(parked), asio::detached);
        // The counter rises just before the last wait, not in it; the yield that follows gives the
        // task a turn to get there.
        EXPECT_TRUE(block_on(runtime.executor(), test::eventually([&] { return *parked > 0; })));
        block_on(runtime.executor(), test::yield());
      }
      // The one owner left is this test's own pointer.
      EXPECT_EQ(parked.use_count(), 1) << c.what << " on " << threads << " threads: the parked task outlived its runtime";
    }
  }
}

// The bridge's runtime: everything runs on the thread that waits for the
// task, which then drops what the task left running.
TEST(RuntimeTest, RunHereRunsOnTheCallingThreadAndDropsWhatTheTaskLeft) {
  log::ScopedCapture capture;
  auto alive = std::make_shared<int>(0);
  {
    Runtime runtime{Runtime::OnCallingThread{}};
    EXPECT_TRUE(runs_on_one_thread(runtime.executor()));
    // This runtime has no thread of its own, so the task only starts once run_here() below drives
    // it.
    asio::co_spawn(runtime.executor(), []() -> Task<void> {
      co_await test::yield();
      throw std::runtime_error("escaped");
    }(), [](std::exception_ptr error) { std::rethrow_exception(error); });
    const auto caller = std::this_thread::get_id();
    auto value = run_here(runtime, [](std::shared_ptr<int> alive, std::thread::id caller) -> Task<int> {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      auto executor = co_await asio::this_coro::executor;
      // The pointer is moved on, so after run_here() a count above 1 can only come from the parked
      // frame: one owner there and one in the test.
      asio::co_spawn(executor, [](std::shared_ptr<int> alive) -> Task<void> {
        (void)alive;
        co_await sleep_for(1h);
      }(std::move(alive)), asio::detached);
      // Hands the thread to the other two tasks, so that one throws and one parks before the value
      // is returned.
      co_await sleep_for(5ms);
      co_return 7;
    }(alive, caller));
    EXPECT_EQ(value, 7);
    EXPECT_GT(alive.use_count(), 1) << "the parked task goes with the runtime, not before";
  }
  EXPECT_EQ(alive.use_count(), 1) << "a parked coroutine outlived its runtime";
  EXPECT_TRUE(capture->contains("Uncaught exception in the runtime: escaped"));

  // An exception of the awaited task itself comes back to the caller, whereas the one from the
  // detached task above was logged.
  Runtime failing{Runtime::OnCallingThread{}};
  EXPECT_THROW(run_here(failing, []() -> Task<void> {
                 co_await test::yield();
                 throw std::runtime_error("failed");
               }()),
               std::runtime_error);
}

// Processor time this process has used so far, all threads together.
Clock::duration process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  // Whole seconds and the remaining nanoseconds are added up: 1 and 500000000 make 1.5 s.
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A worker that has just run a handler blocks at once: it never polls for more.
TEST(RuntimeTest, IdleWorkerUsesNoProcessorTime) {
  Runtime runtime(1);
  // Gives the worker a handler to run, so that the measurement starts right after it had work.
  EXPECT_EQ(block_on(runtime.executor(), []() -> Task<int> { co_return 1; }()), 1);
  const auto before = process_cpu_time();
  std::this_thread::sleep_for(300ms);
  // A worker that polled throughout would use close to 300 ms of processor time, a blocked one
  // next to none. The limit of 100 ms leaves room for other threads, which count as well.
  EXPECT_LT(process_cpu_time() - before, 100ms) << "the idle worker kept polling";
}

}  // namespace
}  // namespace qm::async
