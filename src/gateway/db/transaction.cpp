/*
 * Runs BEGIN, COMMIT and ROLLBACK through the pool on one acquired connection. A Transaction
 * exists only once BEGIN has succeeded, and it holds that connection for the later calls.
 */
#include "gateway/db/transaction.hpp"

namespace qm::gateway::db {

using sqlite::Connection;
using sqlite::DbResult;

async::Task<DbResult<Transaction>> Transaction::begin(std::shared_ptr<ConnectionPool> pool) {
  auto connection = co_await pool->acquire();
  if (!connection) co_return unexpected(std::move(connection.error()));
  auto begin = [](Connection& c) { return c.execute_batch("BEGIN"); };
  auto begun = co_await pool->run_on(*connection, std::move(begin));
  if (!begun) co_return unexpected(std::move(begun.error()));
  co_return Transaction(std::move(pool), std::move(*connection));
}

async::Task<DbResult<void>> Transaction::commit() {
  auto commit = [](Connection& c) { return c.execute_batch("COMMIT"); };
  co_return co_await pool_->run_on(connection_, std::move(commit));
}

async::Task<void> Transaction::rollback() {
  auto rollback = [](Connection& c) {
    // SQLite ends a transaction by itself on some errors, and ROLLBACK outside one would fail,
    // hence the test.
    if (c.in_transaction()) (void)c.execute_batch("ROLLBACK");
    return DbResult<void>();
  };
  (void)co_await pool_->run_on(connection_, std::move(rollback));
}

}  // namespace qm::gateway::db
