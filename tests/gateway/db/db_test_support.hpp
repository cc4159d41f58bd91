// Helpers for tests that look into a real database file.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/db/migrations.hpp"
#include "gateway/db/setup.hpp"
#include "gateway/db/storage.hpp"
#include "support/async_test.hpp"
#include "support/support.hpp"
#include "gateway/db/migrator.hpp"
#include "gateway/db/sqlite/connection.hpp"
#include "gateway/db/sqlite_gateway_db.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qm::gateway::test {

// Opens (creating when missing) a connection with the pool's pragmas.
inline std::unique_ptr<sqlite::Connection> open_db(const std::filesystem::path& path) {
  auto connection = sqlite::Connection::open({.path = path.string(), .create = true});
  if (!connection) {
    ADD_FAILURE() << "open " << path << ": " << connection.error().to_string();
    return nullptr;
  }
  return std::move(*connection);
}

// Runs statements; fails the test on an error.
inline void exec(sqlite::Connection& connection, std::string_view sql) {
  auto done = connection.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

// Every row of a query, each column as text ("NULL" for SQL NULL), columns
// joined by '|'.
inline std::vector<std::string> rows(sqlite::Connection& connection, std::string_view sql) {
  std::vector<std::string> out;
  auto statement = connection.prepare(sql);
  if (!statement) {
    ADD_FAILURE() << sql << ": " << statement.error().to_string();
    return out;
  }
  sqlite3_stmt* stmt = statement->handle();
  for (;;) {
    auto more = statement->step();
    if (!more) {
      ADD_FAILURE() << sql << ": " << more.error().to_string();
      return out;
    }
    if (!*more) return out;
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += '|';
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row += "NULL";
      } else {
        row.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    out.push_back(std::move(row));
  }
}

// The single row of a query.
inline std::string value(sqlite::Connection& connection, std::string_view sql) {
  auto all = rows(connection, sql);
  if (all.size() != 1) {
    ADD_FAILURE() << sql << ": " << all.size() << " rows";
    return {};
  }
  return all.front();
}

// The bytes as SQLite's hex() writes them.
inline std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The SQL of a TEXT with exactly these bytes, as sqlite3 writes it.
inline std::string text_sql(std::string_view bytes) { return "CAST(X'" + hex_of(bytes) + "' AS TEXT)"; }

// A text that is not UTF-8, as an older build or a hand edit stores it: the
// SQL of a TEXT with the bytes of `text`, '#' standing for the byte 0xFF.
inline std::string not_utf8_sql(std::string text) {
  for (char& c : text) {
    if (c == '#') c = '\xFF';
  }
  return text_sql(text);
}
// That text as the listings show it: U+FFFD for each '#'.
inline std::string listed_text(std::string text) {
  for (auto at = text.find('#'); at != std::string::npos; at = text.find('#', at)) text.replace(at, 1, "\xEF\xBF\xBD");
  return text;
}
// That text as the listings show it as an id: followed by the byte that
// each U+FFFD stands for, "s-#" as "s-\uFFFD (ff)".
inline std::string listed_id(const std::string& text) {
  std::string bytes;
  for (const char c : text) {
    if (c == '#') bytes += bytes.empty() ? "ff" : " ff";
  }
  return listed_text(text) + " (" + bytes + ")";
}

// The embedded records up to and including `version` (all when 0).
inline std::vector<db::Migration> migrations_up_to(std::int64_t version) {
  std::vector<db::Migration> out;
  for (const auto& migration : db::embedded_migrations()) {
    if (version == 0 || migration.version <= version) out.push_back(migration);
  }
  return out;
}

// A database file migrated up to `version` (all migrations when 0).
inline std::unique_ptr<sqlite::Connection> migrated_db(const std::filesystem::path& path, std::int64_t version = 0) {
  auto connection = open_db(path);
  if (!connection) return nullptr;
  auto done = db::run_migrations(*connection, migrations_up_to(version));
  if (!done) {
    ADD_FAILURE() << "migrate " << path << ": " << done.error();
    return nullptr;
  }
  return connection;
}

// The bytes of a file.
inline std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Planted faults on the test's own connection: every delete from `table`
// fails with SQLite's "refused" (code 1811) until kLiftRefusal runs.
inline std::string refuse_deletes_on(std::string_view table) {
  return "CREATE TRIGGER refuse BEFORE DELETE ON " + std::string(table) +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END";
}
inline constexpr std::string_view kLiftRefusal = "DROP TRIGGER refuse";

// What the pool says when no connection frees up within its wait.
inline constexpr std::string_view kNoFreeConnection = "timed out waiting for a free database connection";

// A second storage handle on a database file whose pool has a single
// connection, and that connection, held by the test: every operation of the
// handle waits the short acquire time-out and fails with the pool's error,
// as storage does when all its connections are in use.
struct ExhaustedStorage {
  std::shared_ptr<QuillMeshGatewayDB> db;
  db::PooledConnection held;
};

inline ExhaustedStorage exhausted_storage(const std::filesystem::path& path) {
  using namespace std::chrono_literals;
  sqlite::ConnectOptions connect{.path = path.string()};
  const db::PoolOptions options{.max_connections = 1, .acquire_timeout = 50ms};
  // The pool's first connection must open within the short wait too, which
  // a loaded machine may not grant at once: a pool that timed out is tried
  // again (any other failure stops).
  auto pool = qm::test::run(db::ConnectionPool::open(connect, options));
  for (int attempt = 0; attempt < 100 && !pool && pool.error().to_string() == kNoFreeConnection; ++attempt) {
    pool = qm::test::run(db::ConnectionPool::open(connect, options));
  }
  if (!pool) {
    ADD_FAILURE() << "pool on " << path << ": " << pool.error().to_string();
    return {};
  }
  auto held = qm::test::run((*pool)->acquire());
  if (!held) {
    ADD_FAILURE() << "the pool's connection: " << held.error().to_string();
    return {};
  }
  return {std::make_shared<SqliteGatewayDb>(*pool, nullptr), std::move(*held)};
}

using AsyncTest = qm::test::AsyncTest;

// A storage handle set up in a fresh data folder, as the gateway makes it,
// and a connection of the test's own to look into the same file.
class StorageTest : public AsyncTest {
 protected:
  qm::test::TempDir dir;
  std::shared_ptr<QuillMeshGatewayDB> db;
  std::unique_ptr<sqlite::Connection> raw;

  void SetUp() override {
    auto handle = run(db::setup_database(dir.path()));
    ASSERT_TRUE(handle) << handle.error().message;
    db = std::move(*handle);
    raw = open_db(db::database_file_path(dir.path()));
    ASSERT_TRUE(raw);
  }
  void TearDown() override {
    raw.reset();
    db.reset();
    AsyncTest::TearDown();
  }
};

}  // namespace qm::gateway::test
