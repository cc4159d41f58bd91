// A transaction on one pooled connection, each statement run on the pool's
// threads. Until commit() succeeds nothing is visible to other connections;
// a transaction that is dropped before it commits (its caller failed, gave up
// or was cancelled) is rolled back when its connection goes back to the pool.
#pragma once

#include "gateway/db/pool.hpp"

#include <memory>
#include <utility>

namespace qm::gateway::db {

class Transaction {
 public:
  // Takes a connection and runs BEGIN on it.
  static async::Task<sqlite::DbResult<Transaction>> begin(std::shared_ptr<ConnectionPool> pool);

  // fn(sqlite::Connection&) -> DbResult<T>, inside the transaction.
  template <class F>
  async::Task<std::invoke_result_t<F&, sqlite::Connection&>> run(F fn) {
    co_return co_await pool_->run_on(connection_, std::move(fn));
  }

  async::Task<sqlite::DbResult<void>> commit();
  // Waits for the rollback; its own failure is ignored (the connection is
  // then not lent again).
  async::Task<void> rollback();

 private:
  Transaction(std::shared_ptr<ConnectionPool> pool, PooledConnection connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}

  std::shared_ptr<ConnectionPool> pool_;
  PooledConnection connection_;
};

}  // namespace qm::gateway::db
