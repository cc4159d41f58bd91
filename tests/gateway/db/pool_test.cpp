/*
 * Drives the connection pool against a real database file: how it grows, queues callers, times
 * out, cleans up returned connections and retires old ones. A connection goes back when its holder
 * is released or destroyed, and the pool may finish that work in the background. The tests
 * therefore poll its counters with eventually wherever a change need not be visible at once. Most
 * pools here are limited to one connection, which makes it certain which connection the next
 * caller gets or waits for.
 */
#include "gateway/db/pool.hpp"

#include "db_test_support.hpp"

#include "core/async/task_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace qm::gateway::db {
namespace {

using namespace std::chrono_literals;
using gateway::test::value;
using sqlite::Connection;
using sqlite::DbResult;

// Waits (up to the shared deadline) until `done` holds.
template <class F>
::testing::AssertionResult eventually(F done) {
  return qm::test::wait_until(done, "the pool to settle");
}

class Pool : public gateway::test::AsyncTest {
 protected:
  qm::test::TempDir dir;
  std::string path = (dir / "pool.db").string();

  // Creates the database file, because the pool refuses to open a missing one. The connection
  // returned is dropped at once.
  void SetUp() override { gateway::test::open_db(path); }

  // Returns null after recording the failure, so each caller asserts on the pointer before using
  // it.
  std::shared_ptr<ConnectionPool> open(PoolOptions options) {
    sqlite::ConnectOptions connect{.path = path};
    auto pool = run(ConnectionPool::open(std::move(connect), options));
    EXPECT_TRUE(pool) << pool.error().to_string();
    return pool ? *pool : nullptr;
  }
};

// The waiters run on the runtime's executor while the test reads the list from its own thread,
// hence the mutex.
struct Order {
  std::mutex mutex;
  std::vector<int> served;
};

// Takes its arguments by value, since the coroutine outlives the call that starts it and
// references could dangle.
async::Task<void> take_and_give_back(std::shared_ptr<ConnectionPool> pool, int index, std::shared_ptr<Order> order) {
  auto connection = co_await pool->acquire();
  EXPECT_TRUE(connection);
  // Declared after the connection and so destroyed before it: the index is recorded and the mutex
  // free before the connection goes back and can serve the next waiter.
  std::lock_guard lock(order->mutex);
  order->served.push_back(index);
}

TEST_F(Pool, OpensOnDemandUpToTheMaximumAndServesWaitersInArrivalOrder) {
  auto pool = open({.max_connections = 2});
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->size(), 1u);  // the first connection, opened with the pool
  EXPECT_EQ(pool->idle(), 1u);
  auto first = run(pool->acquire());
  auto second = run(pool->acquire());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(pool->size(), 2u);

  auto order = std::make_shared<Order>();
  async::TaskSet waiters(runtime_.executor());
  for (int i = 0; i < 3; ++i) {
    waiters.spawn(take_and_give_back(pool, i, order));
    // Waits until this waiter is queued before starting the next; otherwise the executor could let
    // them arrive in another order than 0, 1, 2.
    ASSERT_TRUE(eventually([&] { return pool->waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // The second connection stays held, so all three waiters pass this single one along, one after
  // another.
  first->release();
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 0; }));
  // An empty queue means only that the last waiter was handed its connection, not that it has
  // recorded its index, so this needs a wait of its own.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(order->mutex);
    return order->served.size() == 3;
  }));
  EXPECT_THAT(order->served, ::testing::ElementsAre(0, 1, 2));
  EXPECT_EQ(pool->size(), 2u);
}

TEST_F(Pool, AcquireGivesUpAfterTheTimeOut) {
  auto pool = open({.max_connections = 1, .acquire_timeout = 100ms});
  ASSERT_TRUE(pool);
  auto held = run(pool->acquire());
  ASSERT_TRUE(held);
  auto late = run(pool->acquire());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, sqlite::DbError::Kind::PoolTimedOut);
  EXPECT_EQ(late.error().to_string(), "timed out waiting for a free database connection");
  // A caller that timed out must leave the queue, or a returned connection could be handed to
  // nobody.
  EXPECT_EQ(pool->waiting(), 0u);
  // The queue is intact: the next caller is served once the connection is back.
  held->release();
  EXPECT_TRUE(run(pool->acquire()));
}

TEST_F(Pool, ConnectionLeftInATransactionComesBackRolledBack) {
  auto pool = open({.max_connections = 1});
  ASSERT_TRUE(pool);
  {
    auto held = run(pool->acquire());
    ASSERT_TRUE(held);
    // The table is created before BEGIN and so is committed at once; only the insert is open.
    // After the rollback the count is therefore 0 and not an error about a missing table.
    auto write = [](Connection& c) { return c.execute_batch("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"); };
    // Works on the connection already held. The pool's plain run takes one for itself and would
    // wait here, as the only one is in use.
    ASSERT_TRUE(run(pool->run_on(*held, std::move(write))));
    EXPECT_TRUE((*held)->in_transaction());
  }  // dropped uncommitted
  auto check = [](Connection& c) -> DbResult<std::string> {
    if (c.in_transaction()) return std::string("still in a transaction");
    return gateway::test::value(c, "SELECT count(*) FROM t");
  };
  auto seen = run(pool->run(std::move(check)));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "0");
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(Pool, IdleAndOldConnectionsAreClosed) {
  {
    auto pool = open({.idle_timeout = 20ms});
    ASSERT_TRUE(pool);
    // Falls to zero, so even the connection opened with the pool is not kept once it has been idle
    // for 20 ms.
    EXPECT_TRUE(eventually([&] { return pool->size() == 0; }));
    // A new one is opened on demand.
    EXPECT_TRUE(run(pool->acquire()));
  }
  // A temporary table lives as long as its connection: it shows whether the
  // next caller got the same connection back.
  auto reused = [&](std::shared_ptr<ConnectionPool> pool) {
    auto mark = [](Connection& c) { return c.execute_batch("CREATE TEMP TABLE IF NOT EXISTS mark (x)"); };
    EXPECT_TRUE(run(pool->run(std::move(mark))));
    auto look = [](Connection& c) {
      return DbResult<std::string>(value(c, "SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'"));
    };
    auto seen = run(pool->run(std::move(look)));
    return seen && *seen == "1";
  };
  EXPECT_TRUE(reused(open({.max_connections = 1})));
  // With a lifetime of zero the connection is too old by its next use, so the second piece of work
  // gets a new one without the mark. The size stays 1 because the old one is replaced, not added
  // to.
  auto old = open({.max_connections = 1, .max_lifetime = 0ms});
  ASSERT_TRUE(old);
  EXPECT_FALSE(reused(old));
  EXPECT_EQ(old->size(), 1u);
}

TEST_F(Pool, WorkRunsOnThePoolsThreadsWithThePragmas) {
  auto pool = open({});
  ASSERT_TRUE(pool);
  auto probe = [](Connection& c) {
    return DbResult<std::pair<std::thread::id, std::string>>(
        std::pair(std::this_thread::get_id(),
                  value(c, "PRAGMA journal_mode") + " " + value(c, "PRAGMA foreign_keys") + " " +
                      value(c, "PRAGMA busy_timeout")));
  };
  auto seen = run(pool->run(std::move(probe)));
  ASSERT_TRUE(seen);
  // Write-ahead journal, foreign keys on and a busy timeout of 5000 ms. SQLite keeps the last two
  // per connection, so they have to be set on each one the pool opens.
  EXPECT_EQ(seen->second, "wal 1 5000");
  EXPECT_NE(seen->first, std::this_thread::get_id());
}

TEST_F(Pool, CallerThatGivesUpLeavesTheConnectionToThePool) {
  auto pool = open({.max_connections = 1});
  ASSERT_TRUE(pool);
  auto slow = [](Connection& c) {
    std::this_thread::sleep_for(200ms);
    return c.execute_batch("SELECT 1");
  };
  // The caller leaves after 10 ms while the work sleeps for 200 ms on the pool's thread. The
  // connection must not be reused during that time, and it has to come back afterwards although
  // nobody waits for the result.
  auto gave_up = run(async::with_timeout(pool->run(std::move(slow)), 10ms));
  EXPECT_FALSE(gave_up);
  EXPECT_TRUE(eventually([&] { return pool->idle() == 1; }));
  EXPECT_TRUE(run(pool->acquire()));
}

TEST_F(Pool, OpeningAMissingFileFailsAndCreatesNothing) {
  sqlite::ConnectOptions connect{.path = (dir / "missing.db").string()};
  auto pool = run(ConnectionPool::open(std::move(connect)));
  ASSERT_FALSE(pool);
  // Code 14 is SQLite's "cannot open". Opening without permission to create keeps a mistyped path
  // from silently becoming a new, empty database.
  EXPECT_EQ(pool.error().to_string(), "error returned from database: (code: 14) unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

}  // namespace
}  // namespace qm::gateway::db
