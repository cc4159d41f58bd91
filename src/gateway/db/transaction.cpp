#include "gateway/db/transaction.hpp"

namespace qm::gateway::db {

using sqlite::Connection;
using sqlite::DbResult;

async::Task<DbResult<Transaction>> Transaction::begin(std::shared_ptr<ConnectionPool> pool) {
  auto connection = co_await pool->acquire();
  if (!connection) co_return unexpected(std::move(connection.error()));
  auto begun = co_await pool->run_on(*connection, [](Connection& c) { return c.execute_batch("BEGIN"); });
  if (!begun) co_return unexpected(std::move(begun.error()));
  co_return Transaction(std::move(pool), std::move(*connection));
}

async::Task<DbResult<void>> Transaction::commit() {
  co_return co_await pool_->run_on(connection_, [](Connection& c) { return c.execute_batch("COMMIT"); });
}

async::Task<void> Transaction::rollback() {
  (void)co_await pool_->run_on(connection_, [](Connection& c) {
    if (c.in_transaction()) (void)c.execute_batch("ROLLBACK");
    return DbResult<void>();
  });
}

}  // namespace qm::gateway::db
