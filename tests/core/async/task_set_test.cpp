/*
 * Checks how spawned tasks end: by finishing, by an abort through a TaskHandle, by the loss of
 * their TaskSet, or by an escaping exception, and how run_as_task passes results and cancellation
 * between caller and work. Many of the tasks run inside test::record, directly or through
 * blocked(), so an atomic Outcome tells how they ended; a shared_ptr kept in a coroutine frame
 * tells when that frame is gone. The tests enter the runtime through block_on. Coroutines get raw
 * pointers to the test's locals, so a test joins its tasks or polls for their end before those
 * locals go away.
 */
#include "core/async/task_set.hpp"

#include "core/async/async_test_support.hpp"
#include "core/async/channel.hpp"
#include "core/async/mutex.hpp"
#include "core/async/notifier.hpp"
#include "core/async/rwlock.hpp"
#include "core/log_capture.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::async {
namespace {

using namespace std::chrono_literals;
using test::Outcome;

// Things a task can be stuck on, none of which will ever let it go.
struct Blockers {
  // Both locks are fresh, so the try calls succeed and their guards keep later requests waiting.
  // The channel has room for one value, so the 0 sent in the body fills it and the "channel send"
  // case has to wait.
  Blockers() : held_lock(*mutex.try_lock()), held_write(*rwlock.try_write()) {
    EXPECT_FALSE(full.first.try_send(0));
  }
  // The body runs before any member is destroyed, so the blocking call can return before the pool
  // that runs it goes away.
  ~Blockers() { release.set_value(); }

  Mutex mutex;
  // Guards follow their locks in declaration order: a lock must exist before its guard is
  // initialised, and must outlive it on destruction.
  Mutex::Guard held_lock;
  RwLock rwlock;
  RwLock::WriteGuard held_write;
  Notifier notifier;
  std::pair<Sender<int>, Receiver<int>> empty = channel<int>(1);
  std::pair<Sender<int>, Receiver<int>> full = channel<int>(1);
  BlockingPool pool{1};
  std::promise<void> release;  // lets the blocking call end
  // Must stay below the promise it is initialised from. It is shared so that a job can take its
  // own copy.
  std::shared_future<void> released = release.get_future().share();
};

struct BlockingCase {
  const char* name;
  // Builds the waiting coroutine, which refers to the Blockers it is given; those must outlive the
  // task.
  std::function<Task<void>(Blockers&)> wait;
};

const std::vector<BlockingCase>& blocking_cases() {
  static const std::vector<BlockingCase> cases = {
      {"channel recv", [](Blockers& b) -> Task<void> { (void)co_await b.empty.second.recv(); }},
      {"channel send", [](Blockers& b) -> Task<void> { (void)co_await b.full.first.send(1); }},
      {"mutex lock", [](Blockers& b) -> Task<void> { (void)co_await b.mutex.lock(); }},
      {"rwlock read", [](Blockers& b) -> Task<void> { (void)co_await b.rwlock.read(); }},
      {"timer", [](Blockers&) -> Task<void> { co_await sleep_for(1h); }},
      {"notifier", [](Blockers& b) -> Task<void> { co_await b.notifier.wait(); }},
      {"blocking call", [](Blockers& b) -> Task<void> {
         // The job captures a copy of the future rather than the Blockers. An abort ends the
         // coroutine's wait, but the pool thread stays in this call until ~Blockers sets the
         // promise.
         auto job = [released = b.released] { released.wait(); };
         co_await b.pool.run(std::move(job));
       }},
  };
  return cases;
}

// Runs one blocking wait, recording how it ended; `alive` lives as long as
// the task's frame.
Task<void> blocked(Task<void> wait, std::atomic<Outcome>* outcome, std::shared_ptr<int> alive) {
  (void)alive;
  co_await test::record(std::move(wait), outcome);
}

TEST(TaskSetTest, AbortInterruptsATaskBlockedOnAnyWait) {
  // Several threads, and one, where tasks run without strands of their own.
  for (const std::size_t threads : {std::size_t{4}, std::size_t{1}}) {
    SCOPED_TRACE(threads);
    Runtime runtime(threads);
    EXPECT_EQ(runs_on_one_thread(runtime.executor()), threads == 1);
    for (const auto& c : blocking_cases()) {
      SCOPED_TRACE(c.name);
      // Built anew for each case, because only its destruction ends the pool job that the
      // "blocking call" case leaves behind.
      Blockers blockers;
      std::atomic<Outcome> outcome{Outcome::Pending};
      auto handle = spawn(runtime.executor(), blocked(c.wait(blockers), &outcome, nullptr), c.name);
      block_on(runtime.executor(), [](TaskHandle* handle) -> Task<void> {
        co_await sleep_for(5ms);  // usually parked by now; aborting earlier must work as well
        EXPECT_FALSE(handle->finished());
        handle->abort();
        // The outcome is final only after the join, as abort() only requests the end.
        co_await handle->join();
      }(&handle));
      EXPECT_TRUE(handle.finished());
      EXPECT_EQ(outcome, Outcome::Aborted);
    }
  }
}

TEST(TaskSetTest, DroppingTheSetStopsEveryRunningTask) {
  // Several threads, and one, where tasks run without strands of their own.
  for (const std::size_t threads : {std::size_t{4}, std::size_t{1}}) {
    SCOPED_TRACE(threads);
    Runtime runtime(threads);
    EXPECT_EQ(runs_on_one_thread(runtime.executor()), threads == 1);
    // Declared outside the inner scope, so that what the tasks wait on outlives the set and the
    // tasks.
    Blockers blockers;
    const auto& cases = blocking_cases();
    // Sized up front because atomics cannot be moved, which rules out growing the vector.
    std::vector<std::atomic<Outcome>> outcomes(cases.size());
    auto alive = std::make_shared<int>(0);
    {
      TaskSet tasks(runtime.executor());
      for (std::size_t i = 0; i < cases.size(); ++i) {
        // Set before the spawn, since the task may record its end at any time afterwards.
        outcomes[i] = Outcome::Pending;
        tasks.spawn(blocked(cases[i].wait(blockers), &outcomes[i], alive), cases[i].name);
      }
      // None of the waits can end by itself, so all tasks still count as running.
      EXPECT_EQ(tasks.running(), cases.size());
      block_on(runtime.executor(), sleep_for(5ms));
    }
    // With the set gone there is nothing left to join. Each task frame holds a copy of `alive`, so
    // a use count of 1 means that all frames are destroyed and the outcomes are final.
    block_on(runtime.executor(), [](std::shared_ptr<int>* alive) -> Task<void> {
      EXPECT_TRUE(co_await test::eventually([=] { return alive->use_count() == 1; }));
    }(&alive));
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outcomes[i], Outcome::Aborted) << cases[i].name;
  }
}

// A task may drop the set it belongs to, or its own handle: the others are
// aborted, and the task itself runs on to its next wait.
TEST(TaskSetTest, OwnersMayBeDroppedFromInsideTheirOwnTasks) {
  Runtime runtime(4);
  struct Owner {
    std::unique_ptr<TaskSet> set;
    TaskHandle handle;
    Notifier armed;  // the handle is in place
    std::atomic<bool> ran_on{false};
  };
  auto alive = std::make_shared<int>(0);
  std::atomic<Outcome> dropper{Outcome::Pending};
  std::atomic<Outcome> sibling{Outcome::Pending};
  std::atomic<Outcome> self{Outcome::Pending};
  Owner owner;
  owner.set = std::make_unique<TaskSet>(runtime.executor());
  owner.set->spawn(blocked(sleep_for(1h), &sibling, alive));
  owner.set->spawn(blocked([](Owner* owner) -> Task<void> {
    co_await sleep_for(2ms);
    // Destroys the set from one of its own tasks. The abort that this task receives takes effect
    // only at the sleep below, so the line in between still runs.
    owner->set.reset();
    owner->ran_on = true;
    co_await sleep_for(1h);
  }(&owner), &dropper, alive));
  // The new task may start on another thread before the assignment to owner.handle is done. It
  // waits for `armed` so that it does not touch the handle too early.
  owner.handle = spawn(runtime.executor(), blocked([](Owner* owner) -> Task<void> {
    co_await owner->armed.wait();
    // Assigning an empty handle drops the one that owns this very task, which aborts it at the
    // next sleep.
    owner->handle = TaskHandle();
    co_await sleep_for(1h);
  }(&owner), &self, alive));
  owner.armed.notify_one();

  // Neither the set nor the handle is left to join, so the test polls until the three frames have
  // let go of `alive`.
  block_on(runtime.executor(), [](std::shared_ptr<int>* alive) -> Task<void> {
    EXPECT_TRUE(co_await test::eventually([=] { return alive->use_count() == 1; }));
  }(&alive));
  EXPECT_TRUE(owner.ran_on);
  EXPECT_EQ(dropper, Outcome::Aborted);
  EXPECT_EQ(sibling, Outcome::Aborted);
  EXPECT_EQ(self, Outcome::Aborted);
}

TEST(TaskSetTest, EscapingExceptionsAreLoggedExceptCancellation) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* logged;  // nullptr: nothing logged
  } cases[] = {
      {"plain", [] { throw std::runtime_error("boom"); }, "Task plain failed: boom"},
      {"system", [] { throw boost::system::system_error(asio::error::connection_refused); }, "Task system failed: "},
      {"", [] { throw 42; }, "Task (unnamed) failed: unknown exception"},
      {"aborted", [] { throw boost::system::system_error(asio::error::operation_aborted); }, nullptr},
  };
  Runtime runtime(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps earlier failures out of the count of records.
    log::ScopedCapture capture;
    TaskSet tasks(runtime.executor());
    tasks.spawn([](std::function<void()> fail) -> Task<void> {
      // Suspends first, so that the exception leaves a resumed coroutine rather than its first
      // run.
      co_await test::yield();
      fail();
    }(c.fail), c.name);
    // join_all() returns normally although the task threw: the exception ends up in the log, not
    // with the joiner.
    block_on(runtime.executor(), tasks.join_all());
    auto records = capture->for_target("system:task");
    if (!c.logged) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].module_path, "qm_core::async::task_set");
    // rfind with position 0 is a prefix test. The "system" case needs it, because the rest of its
    // message is the error's own text.
    EXPECT_EQ(records[0].message.rfind(c.logged, 0), 0u) << records[0].message;
  }
}

TEST(TaskSetTest, HandlesJoinDetachAndAbortOnDrop) {
  Runtime runtime(4);
  block_on(runtime.executor(), []() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;

    // A handle without a task counts as finished, and both aborting and joining it must return
    // without effect.
    TaskHandle empty;
    EXPECT_TRUE(empty.finished());
    empty.abort();
    co_await empty.join();

    std::atomic<bool> done{false};
    auto quick = spawn(executor, [](std::atomic<bool>* done) -> Task<void> {
      co_await test::yield();
      *done = true;
    }(&done));
    co_await quick.join();
    EXPECT_TRUE(quick.finished());
    EXPECT_TRUE(done);

    // A detached task runs on to its end.
    Notifier go;
    std::atomic<Outcome> detached{Outcome::Pending};
    // The handle is a temporary, so without detach() its destruction at the end of this statement
    // would abort the task.
    spawn(executor, test::record(go.wait(), &detached)).detach();
    go.notify_one();
    EXPECT_TRUE(co_await test::eventually([&] { return detached != Outcome::Pending; }));
    EXPECT_EQ(detached, Outcome::Completed);

    // Dropping or replacing a handle aborts its task.
    std::atomic<Outcome> dropped{Outcome::Pending};
    std::atomic<Outcome> replaced{Outcome::Pending};
    {
      auto handle = spawn(executor, test::record(sleep_for(1h), &dropped));
      auto other = spawn(executor, test::record(sleep_for(1h), &replaced));
      // The move aborts the task `other` held, recorded in `replaced`, and takes over the one
      // recorded in `dropped`. That task sleeps on until `other` leaves the scope, which is why
      // `other` is not finished below.
      other = std::move(handle);
      EXPECT_TRUE(co_await test::eventually([&] { return replaced != Outcome::Pending; }));
      EXPECT_FALSE(other.finished());
    }
    EXPECT_TRUE(co_await test::eventually([&] { return dropped != Outcome::Pending; }));
    EXPECT_EQ(dropped, Outcome::Aborted);
    EXPECT_EQ(replaced, Outcome::Aborted);
  }());
}

TEST(TaskSetTest, ForgetsFinishedTasksAndJoinsAll) {
  Runtime runtime(4);
  TaskSet tasks(runtime.executor());
  std::atomic<int> ran{0};
  Notifier never;
  // This task stays parked, so the count should settle at 1 and not at 0 once the 2000 short tasks
  // are through.
  tasks.spawn([](Notifier* never) -> Task<void> { co_await never->wait(); }(&never));
  for (int i = 0; i < 2000; ++i) {
    tasks.spawn([](std::atomic<int>* ran) -> Task<void> {
      co_await test::yield();
      ++*ran;
    }(&ran));
  }
  // Only a lower bound holds here, because any number of the short tasks may have ended already.
  EXPECT_GE(tasks.running(), 1u);
  block_on(runtime.executor(), [](TaskSet* tasks) -> Task<void> {
    // Nothing is joined yet: finished tasks must leave the count by themselves.
    EXPECT_TRUE(co_await test::eventually([=] { return tasks->running() == 1; }));
  }(&tasks));
  // Each task increments before it ends, so the total is complete once only the parked task is
  // left.
  EXPECT_EQ(ran, 2000);
  // Lets the parked task end; join_all() would otherwise never return.
  never.notify_one();
  block_on(runtime.executor(), tasks.join_all());
  EXPECT_EQ(tasks.running(), 0u);
}

// What the work handed over ends with is the caller's: a value, an exception,
// or, for a caller cancelled meanwhile, the work's own end (the caller waits
// for it), and a value the work still produced is kept.
TEST(TaskSetTest, RunAsTaskHandsTheWorksEndToItsCaller) {
  Runtime runtime(4);
  block_on(runtime.executor(), []() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    EXPECT_EQ(co_await run_as_task(executor, []() -> Task<int> {
                co_await test::yield();
                co_return 7;
              }()),
              7);
    bool thrown = false;
    try {
      co_await run_as_task(executor, []() -> Task<void> {
        co_await test::yield();
        throw std::runtime_error("work failed");
      }());
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "work failed";
    }
    EXPECT_TRUE(thrown);

    struct Case {
      const char* name;
      bool work_keeps_going;  // the work ignores the cancellation and produces its value
    };
    for (const Case& c : {Case{"aborted work", false}, Case{"work that still ends with a value", true}}) {
      // (No SCOPED_TRACE: its stack belongs to a thread, and this coroutine moves.)
      Notifier started;
      // The only strong reference moves into the work's frame, so `watch` expires when that frame
      // is destroyed.
      auto work_alive = std::make_shared<int>(0);
      std::weak_ptr<int> watch = work_alive;
      std::atomic<Outcome> caller{Outcome::Pending};
      std::atomic<int> value{0};
      auto work = [](Notifier* started, std::shared_ptr<int> alive, bool keep_going) -> Task<int> {
        (void)alive;
        started->notify_one();
        try {
          co_await sleep_for(1h);
        } catch (const boost::system::system_error&) {
          // The cancellation arrives as a system_error from the sleep. Rethrowing makes the work
          // end aborted; swallowing it lets the work go on to return 42.
          if (!keep_going) throw;
        }
        co_return 42;
      }(&started, std::move(work_alive), c.work_keeps_going);
      auto call = [](Executor executor, Task<int> work, std::atomic<int>* value,
                     std::weak_ptr<int> watch) -> Task<void> {
        *value = co_await run_as_task(executor, std::move(work));
        // Reached only if the work returned a value; its frame must be gone by then. For aborted
        // work the exception skips this line, and the check after the join covers it.
        EXPECT_TRUE(watch.expired());
      };
      auto handle = spawn(executor, test::record(call(executor, std::move(work), &value, watch), &caller));
      // Makes sure the abort hits work that is already running, not a call that has yet to begin.
      co_await started.wait();
      handle.abort();
      co_await handle.join();
      EXPECT_TRUE(watch.expired()) << c.name << ": the caller ended before the work it handed over";
      // Work that keeps going delivers its 42 and the caller completes despite the abort.
      // Otherwise the exception skips the assignment and `value` stays 0.
      EXPECT_EQ(caller, c.work_keeps_going ? Outcome::Completed : Outcome::Aborted) << c.name;
      EXPECT_EQ(value, c.work_keeps_going ? 42 : 0) << c.name;
    }
  }());
}

// Callers cancelled at every moment around the end of the work they handed
// to another strand: the cancellation must never reach the work once it has
// ended (it used to, through co_spawn, on a handler already freed).
TEST(TaskSetTest, RunAsTaskOutlivesCancellationsRacingTheWorksEnd) {
  Runtime runtime(4);
  block_on(runtime.executor(), []() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 2000; ++i) {
      auto call = [](Executor executor, int hops) -> Task<void> {
        try {
          co_await run_as_task(executor, [](int hops) -> Task<void> {
            for (int h = 0; h < hops; ++h) co_await test::yield();
          }(hops));
        } catch (const boost::system::system_error& e) {
          // Whether the abort or the work's end comes first varies, so both a normal return and
          // operation_aborted are accepted here.
          if (e.code() != asio::error::operation_aborted) throw;
        }
      };
      // The work yields i % 4 times and the abort comes after i % 5 yields, so 2000 rounds run
      // each of the 20 pairings 100 times. Round 7, for example, has 3 yields in the work and 2
      // before the abort.
      auto handle = spawn(executor, call(executor, i % 4));
      for (int h = 0; h < i % 5; ++h) co_await test::yield();
      handle.abort();
      co_await handle.join();
    }
  }());
}

// A task that is busy when it is aborted stops once it next waits.
TEST(TaskSetTest, AbortReachesABusyTaskAtItsNextWait) {
  Runtime runtime(4);
  std::atomic<bool> busy{true};
  std::atomic<bool> spinning{false};
  std::atomic<Outcome> outcome{Outcome::Pending};
  // Spins without suspending and so occupies one of the four runtime threads; an abort finds no
  // wait to interrupt during that time.
  auto handle = spawn(runtime.executor(), test::record([](std::atomic<bool>* busy, std::atomic<bool>* spinning) -> Task<void> {
    *spinning = true;
    while (*busy) std::this_thread::yield();
    // The loop has no exit of its own, so only the abort can end the task.
    for (;;) co_await test::yield();
  }(&busy, &spinning), &outcome));
  while (!spinning) std::this_thread::yield();
  // The order matters: the task is known to be spinning when the abort arrives, and is let out of
  // the spin only afterwards.
  handle.abort();
  busy = false;
  block_on(runtime.executor(), handle.join());
  EXPECT_EQ(outcome, Outcome::Aborted);
}

}  // namespace
}  // namespace qm::async
