/*
 * Runs migration sets against a real SQLite file in a temporary directory and judges the outcome
 * by the schema and by the bookkeeping table _qm_migrations. A test brings the database to a
 * chosen version with a shortened set, alters data, records or the set, then runs again on the
 * same connection as a later start would. The run helper turns the result into text, so success is
 * the empty string. Snapshots of the bookkeeping taken before and after a run show whether it
 * changed anything.
 */
#include "db_test_support.hpp"

#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Versions of the second and third migrations. A set cut with migrations_up_to includes the
// version given, so kSecond leaves two versions applied.
constexpr std::int64_t kSecond = 20250412080004;
constexpr std::int64_t kThird = 20250416194353;

class Migrator : public ::testing::Test {
 protected:
  // Declared before the connection, whose initializer uses its path. Members are destroyed in
  // reverse order, so the connection goes first.
  qm::test::TempDir dir;
  std::unique_ptr<sqlite::Connection> db = open_db(dir / "gateway.db");

  // Includes the installation time and the execution time, so a migration that was applied again
  // would be likely to show even if its version and checksum stayed the same. The checksum is a
  // blob and is read as hex to compare as text.
  std::vector<std::string> bookkeeping() {
    return rows(*db, "SELECT version, description, installed_on, success, hex(checksum), execution_time"
                     " FROM _qm_migrations ORDER BY version");
  }
  std::string run(const std::vector<db::Migration>& set) {
    auto done = db::run_migrations(*db, set);
    return done ? "" : done.error();
  }
};

TEST_F(Migrator, SecondRunAppliesNothingAndKeepsTheRecord) {
  ASSERT_EQ(run(db::embedded_migrations()), "");
  const auto first = bookkeeping();
  // The embedded set has 22 records, but a version gets one row: only the up texts are applied and
  // recorded.
  ASSERT_EQ(first.size(), 11u);
  ASSERT_EQ(run(db::embedded_migrations()), "");
  EXPECT_EQ(bookkeeping(), first);
}

TEST_F(Migrator, AppliesOnlyPendingVersions) {
  ASSERT_EQ(run(migrations_up_to(kSecond)), "");
  // Written between the two runs, so it stands for user data that the later migrations have to
  // leave alone.
  exec(*db, "INSERT INTO settings (key, value) VALUES ('kept', 'v')");
  ASSERT_EQ(run(db::embedded_migrations()), "");
  EXPECT_EQ(bookkeeping().size(), 11u);
  // The third migration removed only the theme row.
  EXPECT_THAT(rows(*db, "SELECT key, value FROM settings"), ElementsAre("kept|v"));
}

// Each case starts with three versions recorded and eight pending, then damages the record. The
// run has to refuse before it applies any of the eight.
TEST_F(Migrator, RefusesARecordItCannotTrust) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* message;
  };
  // The last case marks both the second and the third version as unsuccessful, and the message
  // names the lower one.
  const Case cases[] = {
      {"unknown version",
       "INSERT INTO _qm_migrations (version, description, success, checksum, execution_time)"
       " VALUES (20991231000000, 'from a newer build', TRUE, x'00', 1)",
       "migration 20991231000000 is recorded in the database but unknown to this program"},
      {"changed text", "UPDATE _qm_migrations SET checksum = x'00' WHERE version = 20250412080004",
       "migration 20250412080004 was applied earlier but has been changed since"},
      {"partly applied", "UPDATE _qm_migrations SET success = FALSE WHERE version >= 20250412080004",
       "migration 20250412080004 was only partly applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qm::test::TempDir scratch;
    // Each case needs a database of its own, since the damage done by the previous one would
    // otherwise be reported first.
    db = open_db(scratch / "gateway.db");
    ASSERT_EQ(run(migrations_up_to(kThird)), "");
    exec(*db, c.tamper);
    // Taken after the tampering, so the comparison covers only what the refused run did.
    const auto before = bookkeeping();
    EXPECT_THAT(run(db::embedded_migrations()), HasSubstr(c.message));
    // Nothing pending was applied.
    EXPECT_EQ(bookkeeping(), before);
    EXPECT_EQ(value(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'oauth_credentials'"), "0");
  }
}

TEST_F(Migrator, FailingMigrationIsRolledBackAndTheEarlierOnesStay) {
  auto set = migrations_up_to(kSecond);
  db::Migration broken;
  // The first statement succeeds and the second fails, so the missing half_done table proves a
  // rollback and not just an early stop. The version is that of the real third migration, which
  // can be applied afterwards only because the failed one left no record.
  ASSERT_TRUE(db::parse_migration("20250416194353_broken.up.sql",
                                  "CREATE TABLE half_done (x TEXT);\r\nINSERT INTO nowhere VALUES (1);\r\n", broken));
  set.push_back(broken);
  const std::string error = run(set);
  EXPECT_THAT(error, HasSubstr("migration 20250416194353 failed: error returned from database: (code: 1) no such "
                               "table: nowhere"));
  EXPECT_EQ(value(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), "0");
  EXPECT_THAT(rows(*db, "SELECT version FROM _qm_migrations ORDER BY version"),
              ElementsAre("20250411062900", "20250412080004"));
  EXPECT_FALSE(db->in_transaction());
  // The next start applies it again.
  ASSERT_EQ(run(db::embedded_migrations()), "");
  EXPECT_EQ(bookkeeping().size(), 11u);
}

// A migration's step runs after its text in the same transaction: a failing
// step takes the text back with it, and a step that succeeded is recorded
// with its migration and never runs again.
int step_runs = 0;
// Counts before it does its work, so a run is counted whatever the insert returns.
sqlite::DbResult<void> add_a_row(sqlite::Connection& connection) {
  ++step_runs;
  return connection.execute_batch("INSERT INTO stepped VALUES ('by the step')");
}
// Writes a row and then reports failure. The result of the insert is dropped because the error
// returned below is what decides the outcome.
sqlite::DbResult<void> refuse(sqlite::Connection& connection) {
  ++step_runs;
  (void)connection.execute_batch("INSERT INTO stepped VALUES ('rolled back')");
  return unexpected(sqlite::DbError::other("the step refused"));
}

TEST_F(Migrator, AStepRunsOnceInItsMigrationsTransaction) {
  // Takes a plain function pointer, which cannot carry captured state; that is why the steps count
  // their runs in a variable outside the test. The text is the same on every call, so the repeated
  // run meets an unchanged checksum.
  auto with_step = [](sqlite::DbResult<void> (*step)(sqlite::Connection&)) {
    auto set = migrations_up_to(kSecond);
    db::Migration stepped;
    // An ASSERT would not compile here, because it returns without a value and this lambda returns
    // the set.
    EXPECT_TRUE(db::parse_migration("20250416194353_stepped.up.sql", "CREATE TABLE stepped (x TEXT);\r\n", stepped));
    stepped.step = step;
    set.push_back(stepped);
    return set;
  };
  step_runs = 0;
  EXPECT_EQ(run(with_step(refuse)), "migration 20250416194353 failed: the step refused");
  EXPECT_EQ(step_runs, 1);
  EXPECT_EQ(value(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'stepped'"), "0");
  // With no record the version is still pending, which lets the next run apply it with the other
  // step.
  EXPECT_EQ(value(*db, "SELECT count(*) FROM _qm_migrations WHERE version = 20250416194353"), "0");
  EXPECT_FALSE(db->in_transaction());

  step_runs = 0;
  EXPECT_EQ(run(with_step(add_a_row)), "");
  EXPECT_EQ(run(with_step(add_a_row)), "");
  // Two successful runs, one call: the second run found the version recorded and skipped text and
  // step alike.
  EXPECT_EQ(step_runs, 1);
  EXPECT_THAT(rows(*db, "SELECT x FROM stepped"), ElementsAre("by the step"));
}

}  // namespace
}  // namespace qm::gateway::test
