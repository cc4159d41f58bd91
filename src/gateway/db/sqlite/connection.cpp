/*
 * Opens SQLite connections and prepares statements on them, turning SQLite failures into DbError
 * values. The statement cache is a list ordered by last use plus a map from SQL text to list node;
 * the map's keys are views into the strings of the nodes, so the two must change together. Leases
 * share ownership of their statement, which can therefore outlive its place in the cache.
 */
#include "gateway/db/sqlite/connection.hpp"

#include <sqlite3.h>

#include <climits>

namespace qm::gateway::sqlite {

CachedStatement::~CachedStatement() {
  // A lease that was moved from holds null and has nothing to reset.
  if (statement_) statement_->reset();
}

Connection::Connection(sqlite3* db, std::size_t cache_capacity) : db_(db), cache_capacity_(cache_capacity) {}

Connection::~Connection() {
  // The map goes first because its keys point into the list's strings.
  cache_.clear();
  lru_.clear();
  // close_v2 waits for statements that a lease may still hold.
  sqlite3_close_v2(db_);
}

DbResult<std::unique_ptr<Connection>> Connection::open(const ConnectOptions& options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(options.path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = DbError::database(db != nullptr ? sqlite3_extended_errcode(db) : rc,
                                      db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open can still yield a handle that must be closed, and only after its message has
    // been copied; closing null does nothing.
    sqlite3_close_v2(db);
    return unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  const auto busy = options.busy_timeout.count();
  // SQLite takes an int, so a time-out of 3000000000 ms is clamped to 2147483647.
  sqlite3_busy_timeout(db, busy > INT_MAX ? INT_MAX : static_cast<int>(busy));
  std::unique_ptr<Connection> connection(new Connection(db, options.statement_cache_capacity));
  if (auto done = connection->execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"); !done) {
    return unexpected(std::move(done.error()));
  }
  return connection;
}

DbError Connection::last_error() const {
  return DbError::database(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

DbResult<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated text.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return unexpected(last_error());
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int flags = 0;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr) != SQLITE_OK) {
    return unexpected(last_error());
  }
  // Blank or comment-only text compiles without error but gives no statement.
  if (stmt == nullptr) return unexpected(DbError::other("empty SQL statement"));
  return Statement(db_, stmt);
}

DbResult<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (auto found = cache_.find(sql); found != cache_.end()) {
    // Splicing moves the node without invalidating its iterator, so the map entry stays right.
    lru_.splice(lru_.begin(), lru_, found->second);
    return CachedStatement(found->second->second);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    return unexpected(last_error());
  }
  if (stmt == nullptr) return unexpected(DbError::other("empty SQL statement"));
  // Without a cache the lease is the sole owner; returning here also keeps back() off an empty
  // list.
  if (cache_capacity_ == 0) return CachedStatement(std::make_shared<Statement>(db_, stmt));
  if (lru_.size() >= cache_capacity_) {
    // Erase the map entry while the string its key views still exists. With capacity 100, the
    // 101st distinct text drops the least recently used one.
    cache_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(sql), std::make_shared<Statement>(db_, stmt));
  // The key views the node's own string, since the caller's text may not last.
  cache_.emplace(lru_.front().first, lru_.begin());
  return CachedStatement(lru_.front().second);
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace qm::gateway::sqlite
