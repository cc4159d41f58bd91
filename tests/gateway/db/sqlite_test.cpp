#include "db_test_support.hpp"

#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace qm::gateway::sqlite {
namespace {

using gateway::test::exec;
using gateway::test::open_db;
using gateway::test::value;

class Sqlite : public ::testing::Test {
 protected:
  qm::test::TempDir dir;
  std::unique_ptr<Connection> db = open_db(dir / "t.db");
};

TEST_F(Sqlite, ConnectionsRunInWalWithForeignKeys) {
  EXPECT_EQ(value(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(value(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(value(*db, "PRAGMA busy_timeout"), "5000");
}

TEST_F(Sqlite, OpenFailuresCarrySqliteCodeAndMessage) {
  std::ofstream(dir / "text.db") << "this is not a database, just some words in a file that is long enough";
  std::filesystem::create_directory(dir / "folder.db");
  struct Case {
    std::string path;
    const char* text;
  };
  const Case cases[] = {
      {(dir / "missing.db").string(), "error returned from database: (code: 14) unable to open database file"},
      {(dir / "text.db").string(), "error returned from database: (code: 26) file is not a database"},
      {(dir / "folder.db").string(), "error returned from database: (code: 14) unable to open database file"},
  };
  for (const auto& c : cases) {
    auto opened = Connection::open({.path = c.path});
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().to_string(), c.text) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST_F(Sqlite, ConstraintFailuresReportExtendedCodes) {
  exec(*db, "CREATE TABLE t (id TEXT PRIMARY KEY, u TEXT UNIQUE, c TEXT CHECK (c IN ('a')));"
            "INSERT INTO t VALUES ('1', 'x', 'a');");
  struct Case {
    const char* sql;
    const char* text;
    bool unique;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES ('2', 'x', 'a')",
       "error returned from database: (code: 2067) UNIQUE constraint failed: t.u", true},
      {"INSERT INTO t VALUES ('1', 'y', 'a')",
       "error returned from database: (code: 1555) UNIQUE constraint failed: t.id", true},
      {"INSERT INTO t VALUES ('3', 'z', 'b')",
       "error returned from database: (code: 275) CHECK constraint failed: c IN ('a')", false},
  };
  for (const auto& c : cases) {
    auto statement = db->prepare_cached(c.sql);
    ASSERT_TRUE(statement);
    auto done = (*statement)->execute();
    ASSERT_FALSE(done) << c.sql;
    EXPECT_EQ(done.error().to_string(), c.text);
    EXPECT_EQ(done.error().is_unique_violation(), c.unique) << c.sql;
  }
}

TEST_F(Sqlite, ColumnDecodingNamesTheColumn) {
  exec(*db, "CREATE TABLE v (name TEXT, n);"
            "INSERT INTO v VALUES ('ok', 1.5), (CAST(x'66ff6f' AS TEXT), 2), (NULL, 'three');");
  struct Case {
    const char* sql;
    const char* text;
  };
  const Case cases[] = {
      {"SELECT name FROM v WHERE rowid = 2", "error occurred while decoding column \"name\": invalid UTF-8 text"},
      {"SELECT name FROM v WHERE rowid = 3", "error occurred while decoding column \"name\": unexpected NULL"},
      {"SELECT n AS amount FROM v WHERE rowid = 3",
       "error occurred while decoding column \"amount\": expected a number, found TEXT"},
  };
  for (const auto& c : cases) {
    auto statement = db->prepare(c.sql);
    ASSERT_TRUE(statement);
    auto read = fetch_all(*statement, [](Row& row) {
      auto text = row.text(0);
      auto number = row.real(0);
      return text + std::to_string(number);
    });
    ASSERT_FALSE(read) << c.sql;
    EXPECT_EQ(read.error().to_string(), c.text);
  }
  // One bad row fails the whole read: nothing partial comes back.
  auto all = db->prepare("SELECT name FROM v ORDER BY rowid");
  auto read = fetch_all(*all, [](Row& row) { return row.text(0); });
  EXPECT_FALSE(read);
  // Numbers read as doubles whether stored as REAL or INTEGER; NULL reads as absent.
  auto numbers = db->prepare("SELECT n, name FROM v WHERE rowid <= 2 ORDER BY rowid");
  auto values = fetch_all(*numbers, [](Row& row) { return row.real(0); });
  ASSERT_TRUE(values);
  EXPECT_THAT(*values, ::testing::ElementsAre(1.5, 2.0));
  auto absent = db->prepare("SELECT name FROM v WHERE rowid = 3");
  auto optional = fetch_optional(*absent, [](Row& row) { return row.optional_text(0); });
  ASSERT_TRUE(optional && *optional);
  EXPECT_FALSE(**optional);
}

TEST_F(Sqlite, BindingByPositionWithNullForAbsent) {
  exec(*db, "CREATE TABLE b (t TEXT, r REAL, i INTEGER, o TEXT, x BLOB)");
  auto insert = db->prepare_cached("INSERT INTO b VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  (*insert)->bind_all(std::string("text"), 2.5, std::int64_t{7}, std::optional<std::string>());
  (*insert)->bind_blob(5, std::string_view("\0\1", 2));
  ASSERT_TRUE((*insert)->execute());
  EXPECT_EQ(value(*db, "SELECT t || ' ' || r || ' ' || i || ' ' || ifnull(o, 'NULL') || ' ' || hex(x) FROM b"),
            "text 2.5 7 NULL 0001");
}

TEST_F(Sqlite, StatementCacheKeepsTheMostRecentlyUsed) {
  auto small = Connection::open({.path = (dir / "t.db").string(), .statement_cache_capacity = 2});
  ASSERT_TRUE(small);
  auto& c = **small;
  auto handle_of = [&](const char* sql) {
    auto statement = c.prepare_cached(sql);
    EXPECT_TRUE(statement);
    return (*statement)->handle();
  };
  auto* one = handle_of("SELECT 1");
  auto* two = handle_of("SELECT 2");
  EXPECT_EQ(handle_of("SELECT 1"), one);  // reused, now the most recent
  handle_of("SELECT 3");                  // evicts "SELECT 2"
  EXPECT_EQ(c.cached_statements(), 2u);
  EXPECT_EQ(handle_of("SELECT 1"), one);
  (void)two;
}

TEST_F(Sqlite, EndOfLeaseResetsTheStatement) {
  exec(*db, "CREATE TABLE r (x); INSERT INTO r VALUES (1), (2);");
  sqlite3_stmt* handle = nullptr;
  {
    auto statement = db->prepare_cached("SELECT x FROM r");
    ASSERT_TRUE(statement);
    handle = (*statement)->handle();
    ASSERT_TRUE(*(*statement)->step());
    EXPECT_TRUE(sqlite3_stmt_busy(handle));
  }
  EXPECT_FALSE(sqlite3_stmt_busy(handle));
}

}  // namespace
}  // namespace qm::gateway::sqlite
