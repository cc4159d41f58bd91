// One SQLite connection: opened with fixed flags and pragmas, with a cache
// of prepared statements. A connection is used by one thread at a time.
#pragma once

#include "gateway/db/sqlite/statement.hpp"

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;

namespace qm::gateway::sqlite {

struct ConnectOptions {
  std::string path;  // a plain file path, UTF-8
  bool create = false;  // create the file when it is missing
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache_capacity = 100;
};

// A statement taken from a connection's cache. Reset, with its parameters
// cleared, when the lease ends, so that it holds no read lock afterwards.
class CachedStatement {
 public:
  explicit CachedStatement(std::shared_ptr<Statement> statement) : statement_(std::move(statement)) {}
  ~CachedStatement();
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) noexcept = default;

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_.get(); }

 private:
  std::shared_ptr<Statement> statement_;
};

class Connection {
 public:
  // Opens read-write with a private page cache, extended result codes and
  // the busy time-out, then runs "PRAGMA journal_mode = WAL" and
  // "PRAGMA foreign_keys = ON", in this order.
  static DbResult<std::unique_ptr<Connection>> open(const ConnectOptions& options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of the text; rows are ignored.
  DbResult<void> execute_batch(std::string_view sql);
  // Prepared once per connection and kept among the most recently used
  // `statement_cache_capacity` statements. One lease per text at a time.
  DbResult<CachedStatement> prepare_cached(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql);

  // True while an explicit transaction is open.
  bool in_transaction() const;
  std::size_t cached_statements() const { return lru_.size(); }

 private:
  explicit Connection(sqlite3* db, std::size_t cache_capacity);
  DbError last_error() const;

  sqlite3* db_;
  std::size_t cache_capacity_;
  // Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<Statement>>> lru_;
  std::unordered_map<std::string_view, decltype(lru_)::iterator> cache_;
};

}  // namespace qm::gateway::sqlite
