/*
 * Drives RwLock from coroutines on a four-thread runtime: exclusion under load, the order in which
 * queued requests are granted, and what a cancelled or timed-out request leaves behind. The
 * ordering tests use RwLockQueue, which spawns one task per request on a shared strand and parks
 * each granted task on its own gate Mutex until the test opens it. Such a test holds the lock
 * itself, queues requests, waits for their arrival, lets go, and compares the recorded grants step
 * by step. In the other tests a final try_write shows that no hold was left over.
 */
#include "core/async/rwlock.hpp"

#include "core/async/async_test_support.hpp"
#include "core/async/mutex.hpp"
#include "core/async/task_set.hpp"

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::async {
namespace {

using namespace std::chrono_literals;

TEST(RwLockTest, WritersExcludeEveryoneOnManyThreads) {
  Runtime runtime(4);
  RwLock lock;
  int value = 0;  // written under the write lock, read under the read lock
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> violated{false};
  TaskSet tasks(runtime.executor());
  // Since t % 4 == 0 picks the writers, 8 tasks write and 24 read; 8 writers with 100 rounds each
  // give the 800 expected below.
  for (int t = 0; t < 32; ++t) {
    // State comes in as parameters because a coroutine copies them into its frame, while captures
    // would die with the temporary lambda.
    tasks.spawn([](RwLock* lock, bool writer, int* value, std::atomic<int>* readers, std::atomic<int>* writers,
                   std::atomic<bool>* violated) -> Task<void> {
      for (int i = 0; i < 100; ++i) {
        if (writer) {
          auto guard = co_await lock->write();
          // fetch_add returns the count before the addition, so anything but 0 means another
          // writer is inside.
          if (writers->fetch_add(1) != 0 || *readers != 0) *violated = true;
          // The read and the write-back straddle a suspension, so a second writer let in between
          // would lose an increment.
          int seen = *value;
          co_await test::yield();
          *value = seen + 1;
          // Counted down while the guard is still held, so the next holder cannot see a stale
          // count.
          writers->fetch_sub(1);
        } else {
          auto guard = co_await lock->read();
          readers->fetch_add(1);
          if (*writers != 0) *violated = true;
          [[maybe_unused]] int seen = *value;
          co_await test::yield();
          readers->fetch_sub(1);
        }
      }
    }(&lock, t % 4 == 0, &value, &readers, &writers, &violated));
  }
  block_on(runtime.executor(), tasks.join_all());
  EXPECT_FALSE(violated);
  EXPECT_EQ(value, 8 * 100);
  EXPECT_TRUE(lock.try_write());
}

// Requests queue up in the order given (on one strand); each records when it
// is granted and holds the lock until released by name.
class RwLockQueue {
 public:
  explicit RwLockQueue(Runtime& runtime) : runtime_(runtime), strand_(asio::make_strand(runtime.executor())) {}

  // The tasks use raw pointers to this object and its gates, so they must end before the members
  // go.
  ~RwLockQueue() { finish(); }

  // Releases every request and waits for all of them to end.
  void finish() {
    // All gates open before the first join, since a queued request ends only after those ahead of
    // it. Resetting an empty guard does nothing, so a second call is fine.
    for (auto& [name, gate] : gates_) gate.closed.reset();
    block_on(runtime_.executor(), [](RwLockQueue* self) -> Task<void> {
      for (auto& handle : self->handles_) co_await handle.join();
    }(this));
  }

  void request(const std::string& name, bool write) {
    // Each name may be used only once, as a repeat would replace a mutex its task still uses.
    auto& gate = gates_[name];
    gate.mutex = std::make_unique<Mutex>();
    gate.closed = gate.mutex->try_lock();
    handles_.push_back(spawn(strand_, [](RwLockQueue* self, std::string name, bool write, Mutex* gate) -> Task<void> {
      ++self->arrived_;
      // Declared outside the branches so that the granted guard lives until the gate opens and the
      // task ends.
      RwLock::ReadGuard read;
      RwLock::WriteGuard written;
      if (write) {
        written = co_await self->lock.write();
      } else {
        read = co_await self->lock.read();
      }
      self->note(name);
      co_await gate->lock();
    }(this, name, write, gate.mutex.get())));
  }

  void release(const std::string& name) { gates_.at(name).closed.reset(); }

  // Waits until every request has arrived.
  void wait_arrived() {
    block_on(runtime_.executor(), [](RwLockQueue* self) -> Task<void> {
      EXPECT_TRUE(co_await test::eventually([=] { return self->arrived_ == self->handles_.size(); }));
    }(this));
  }

  // Waits until `count` requests hold (or have held) the lock.
  std::vector<std::string> granted(std::size_t count) {
    block_on(runtime_.executor(), [](RwLockQueue* self, std::size_t count) -> Task<void> {
      // The caller compares the whole list, so a grant that came too early shows up as an extra
      // name.
      EXPECT_TRUE(co_await test::eventually([=] { return self->order().size() >= count; }));
    }(this, count));
    return order();
  }

  TaskHandle& handle(std::size_t i) { return handles_[i]; }

  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

  RwLock lock;

 private:
  struct Gate {
    std::unique_ptr<Mutex> mutex;
    // Declared after the mutex, so the guard is destroyed before the mutex it locks.
    std::optional<Mutex::Guard> closed;
  };

  void note(const std::string& name) {
    std::lock_guard lock(mutex_);
    order_.push_back(name);
  }

  Runtime& runtime_;
  Executor strand_;
  std::map<std::string, Gate> gates_;
  std::atomic<std::size_t> arrived_{0};
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<TaskHandle> handles_;
};

using Names = std::vector<std::string>;

TEST(RwLockTest, QueuedWriterHoldsBackLaterReadersAndHeadReadersShare) {
  Runtime runtime(4);
  RwLockQueue queue(runtime);
  auto first = queue.lock.try_read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(queue.lock.try_read());  // readers share while nobody queues

  for (auto [name, write] : {std::pair{"w1", true}, {"r1", false}, {"r2", false}, {"w2", true}, {"r3", false}}) {
    queue.request(name, write);
  }
  queue.wait_arrived();
  EXPECT_FALSE(queue.lock.try_read());  // the queued writer holds back new readers
  EXPECT_TRUE(queue.order().empty());

  first.reset();
  EXPECT_EQ(queue.granted(1), Names{"w1"});
  queue.release("w1");
  EXPECT_EQ(queue.granted(3), (Names{"w1", "r1", "r2"}));  // both read at once
  queue.release("r1");
  queue.release("r2");
  EXPECT_EQ(queue.granted(4), (Names{"w1", "r1", "r2", "w2"}));
  queue.release("w2");
  EXPECT_EQ(queue.granted(5), (Names{"w1", "r1", "r2", "w2", "r3"}));
  queue.release("r3");
}

TEST(RwLockTest, CancelledWriterLetsTheReadersBehindItIn) {
  Runtime runtime(4);
  RwLockQueue queue(runtime);
  auto first = queue.lock.try_read();
  ASSERT_TRUE(first);
  queue.request("w", true);
  queue.request("r1", false);
  queue.request("r2", false);
  queue.wait_arrived();
  EXPECT_TRUE(queue.order().empty());

  // Handle 0 is "w", the first request made.
  queue.handle(0).abort();
  EXPECT_EQ(queue.granted(2), (Names{"r1", "r2"}));  // while `first` still reads
  first.reset();
  // Joins the readers, so their guards are gone before the try_write.
  queue.finish();
  EXPECT_TRUE(queue.lock.try_write());
}

TEST(RwLockTest, TimedOutReaderBehindAWriterTakesNothing) {
  Runtime runtime(4);
  RwLock lock;
  auto writer = lock.try_write();
  ASSERT_TRUE(writer);
  block_on(runtime.executor(), [](RwLock* lock) -> Task<void> {
    EXPECT_FALSE(co_await with_timeout(lock->read(), 10ms));
    EXPECT_FALSE(co_await with_timeout(lock->write(), 10ms));
  }(&lock));
  writer.reset();
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace qm::async
