// Our pool of SQLite connections. Connections are opened on demand, up to a
// maximum, each with the connection pragmas; callers wait for one in arrival
// order, up to the acquire time-out. Idle connections close after the idle
// time-out, and none is reused beyond its lifetime. Every SQLite call runs on
// the pool's own blocking threads, never on the caller's I/O threads.
#pragma once

#include "core/async/runtime.hpp"
#include "core/async/task_set.hpp"
#include "gateway/db/sqlite/connection.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qm::gateway::db {

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds slow_acquire_warning{2'000};
};
// A defaulted PoolOptions argument is a temporary in the caller's co_await
// expression, which GCC 12 may destroy twice (see run below): harmless only
// while nothing in it has a destructor.
static_assert(std::is_trivially_destructible_v<PoolOptions>);

namespace detail {
struct PoolState;
}

// A connection lent by the pool, or (empty) the right to open one. Going
// back to the pool, a connection with an open transaction is rolled back
// first, so an abandoned transaction never reaches the next caller.
class PooledConnection {
 public:
  PooledConnection() = default;
  ~PooledConnection();
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;

  sqlite::Connection& operator*() const { return *connection_; }
  sqlite::Connection* operator->() const { return connection_.get(); }
  explicit operator bool() const { return connection_ != nullptr; }

  // Gives the connection (or the right to open one) back now.
  void release();

 private:
  friend class ConnectionPool;
  friend struct detail::PoolState;
  PooledConnection(std::unique_ptr<sqlite::Connection> connection, async::Clock::time_point created,
                   std::shared_ptr<detail::PoolState> pool);

  std::unique_ptr<sqlite::Connection> connection_;
  async::Clock::time_point created_{};
  std::shared_ptr<detail::PoolState> pool_;
};

class ConnectionPool {
 public:
  // Opens the pool and at once its first connection, which then waits idle;
  // fails with SQLite's error, or the time-out, when that connection cannot
  // be had within the acquire time-out.
  static async::Task<sqlite::DbResult<std::shared_ptr<ConnectionPool>>> open(sqlite::ConnectOptions connect,
                                                                             PoolOptions options = {});

  // Closes the idle connections; lent ones close when they come back.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  async::Task<sqlite::DbResult<PooledConnection>> acquire();

  // fn(sqlite::Connection&) -> DbResult<T>, on one pooled connection, run on
  // the pool's threads. A caller that stops waiting loses the result; the
  // connection still goes back to the pool when fn is done, so fn must own
  // what it uses (capture by value).
  //
  // Build fn as a named variable and pass it with std::move: GCC 12 destroys
  // a lambda (or any aggregate) temporary twice when it is created in the
  // same full-expression as a co_await.
  template <class F>
  async::Task<std::invoke_result_t<F&, sqlite::Connection&>> run(F fn);

  // The same on a connection the caller already holds (a transaction); the
  // connection is handed back in `held`.
  template <class F>
  async::Task<std::invoke_result_t<F&, sqlite::Connection&>> run_on(PooledConnection& held, F fn);

  // fn() on the pool's threads, for other blocking work of the storage.
  template <class F>
  async::Task<std::invoke_result_t<F&>> run_blocking(F fn) {
    co_return co_await blocking_->run(std::move(fn));
  }

  // Open connections (lent or idle), idle ones, and callers waiting.
  std::size_t size() const;
  std::size_t idle() const;
  std::size_t waiting() const;

 private:
  ConnectionPool(sqlite::ConnectOptions connect, PoolOptions options, async::Executor executor);
  async::Task<sqlite::DbResult<PooledConnection>> acquire_in_order();
  // The most recently returned idle connection when one is free and no
  // caller waits; none otherwise (or when it has expired).
  std::optional<PooledConnection> take_idle_now();

  // Constant after construction. The threads go after the reaper and after
  // the destructor has closed the state: they finish the calls in progress
  // last, whose connections then close as they come back.
  const sqlite::ConnectOptions connect_;
  const PoolOptions options_;
  const std::unique_ptr<async::BlockingPool> blocking_;
  const std::shared_ptr<detail::PoolState> state_;
  // Started by the constructor, aborted by the destructor.
  async::TaskHandle reaper_;
};

template <class F>
async::Task<std::invoke_result_t<F&, sqlite::Connection&>> ConnectionPool::run(F fn) {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  auto held = co_await acquire();
  if (!held) co_return R(unexpected(std::move(held.error())));
  auto job = [connection = std::move(*held), fn = std::move(fn)]() mutable -> R {
    R result = fn(*connection);
    connection.release();
    return result;
  };
  co_return co_await blocking_->run(std::move(job));
}

template <class F>
async::Task<std::invoke_result_t<F&, sqlite::Connection&>> ConnectionPool::run_on(PooledConnection& held, F fn) {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  auto job = [connection = std::move(held), fn = std::move(fn)]() mutable {
    R result = fn(*connection);
    return std::pair<PooledConnection, R>(std::move(connection), std::move(result));
  };
  auto done = co_await blocking_->run(std::move(job));
  held = std::move(done.first);
  co_return std::move(done.second);
}

}  // namespace qm::gateway::db
