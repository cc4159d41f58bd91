/*
 * Brings a database up to the given set by comparing its bookkeeping table with the up records. It
 * creates the table if needed, stops at a row marked as not successful, loads the recorded
 * checksums and stops at a version that the set lacks, all before any migration runs. Then it
 * walks the up records by version, checking the checksum of those recorded and passing the others
 * to apply. A changed migration is thus met in its turn, after missing ones of lower version have
 * been applied.
 */
#include "gateway/db/migrator.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>

namespace qm::gateway::db {

namespace {

using sqlite::Connection;
using sqlite::DbError;

// Runs at every start, hence IF NOT EXISTS. The statements here spell out the table's name, so a
// new name must be given to them and to kMigrationsTable together.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS _qm_migrations ("
    " version BIGINT PRIMARY KEY,"
    " description TEXT NOT NULL,"
    " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " success BOOLEAN NOT NULL,"
    " checksum BLOB NOT NULL,"
    " execution_time BIGINT NOT NULL)";

std::string describe(const DbError& error) { return error.to_string(); }

// Runs the migration's text and its bookkeeping row in one transaction.
Expected<void, DbError> apply(Connection& connection, const Migration& migration) {
  // A BEGIN that fails has opened nothing, so it returns without the rollback that later failures
  // need.
  if (auto begun = connection.execute_batch("BEGIN"); !begun) return begun;
  // The result of the rollback is dropped, so that the caller gets the error that caused it.
  auto fail = [&](DbError error) -> Expected<void, DbError> {
    (void)connection.execute_batch("ROLLBACK");
    return unexpected(std::move(error));
  };
  // The text runs inside this transaction, so it must hold no BEGIN or COMMIT of its own: SQLite
  // refuses a nested BEGIN, and a COMMIT would end the transaction before the row is written.
  if (auto done = connection.execute_batch(migration.sql); !done) return fail(std::move(done.error()));
  if (migration.step != nullptr) {
    if (auto done = migration.step(connection); !done) return fail(std::move(done.error()));
  }
  // success can be TRUE from the start, because the row only lasts if the commit does. The -1
  // holds the place of the duration, which is known only after the commit.
  auto insert = connection.prepare(
      "INSERT INTO _qm_migrations (version, description, success, checksum, execution_time)"
      " VALUES (?, ?, TRUE, ?, -1)");
  if (!insert) return fail(std::move(insert.error()));
  insert->bind(1, migration.version);
  insert->bind(2, migration.description);
  insert->bind_blob(3, std::string_view(reinterpret_cast<const char*>(migration.checksum.data()),
                                        migration.checksum.size()));
  if (auto done = insert->execute(); !done) return fail(std::move(done.error()));
  // A COMMIT that fails can leave the transaction open, so this failure takes the rollback path
  // too.
  if (auto committed = connection.execute_batch("COMMIT"); !committed) return fail(std::move(committed.error()));
  return {};
}

}  // namespace

Expected<void, std::string> run_migrations(Connection& connection, const std::vector<Migration>& set) {
  if (auto created = connection.execute_batch(kCreateTable); !created) return unexpected(describe(created.error()));

  {
    // apply only ever writes TRUE, so a row found here was not written by it. The lowest such
    // version is the one named.
    auto dirty = connection.prepare("SELECT version FROM _qm_migrations WHERE success = FALSE ORDER BY version LIMIT 1");
    if (!dirty) return unexpected(describe(dirty.error()));
    auto version = sqlite::fetch_optional(*dirty, [](sqlite::Row& row) { return row.integer(0); });
    if (!version) return unexpected(describe(version.error()));
    if (*version) {
      return unexpected(fmt::format(
          "migration {} was only partly applied; repair the database and remove its row from {} before starting again",
          **version, kMigrationsTable));
    }
  }

  std::map<std::int64_t, std::string> applied;
  {
    auto recorded = connection.prepare("SELECT version, checksum FROM _qm_migrations ORDER BY version");
    if (!recorded) return unexpected(describe(recorded.error()));
    auto rows = sqlite::fetch_all(*recorded, [](sqlite::Row& row) {
      auto version = row.integer(0);
      return std::pair(version, row.blob(1));
    });
    if (!rows) return unexpected(describe(rows.error()));
    for (auto& [version, checksum] : *rows) applied.emplace(version, std::move(checksum));
  }

  // Down records are left out, so this runner never undoes a migration. The pointers refer into
  // `set`, which must not change during the run.
  std::map<std::int64_t, const Migration*> ups;
  for (const auto& migration : set) {
    if (migration.kind == MigrationKind::Up) ups.emplace(migration.version, &migration);
  }
  // If the database records 1, 2 and 3 and the set has only 1 and 2, the run stops at 3 with
  // nothing applied.
  for (const auto& [version, checksum] : applied) {
    if (!ups.contains(version)) {
      return unexpected(fmt::format("migration {} is recorded in the database but unknown to this program", version));
    }
  }

  for (const auto& [version, migration] : ups) {
    const std::string_view expected(reinterpret_cast<const char*>(migration->checksum.data()),
                                    migration->checksum.size());
    // Each version is looked up by itself, not against the highest one recorded: with 1 and 3
    // recorded and 1, 2 and 3 in the set, 2 is still applied. The digests cover the exact bytes,
    // so even a changed blank or comment in an applied file counts as a change.
    if (auto found = applied.find(version); found != applied.end()) {
      if (found->second != expected) {
        return unexpected(fmt::format("migration {} was applied earlier but has been changed since", version));
      }
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    if (auto done = apply(connection, *migration); !done) {
      return unexpected(fmt::format("migration {} failed: {}", version, describe(done.error())));
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    // Written outside the migration's transaction. If this fails the run stops, but the migration
    // stays recorded with -1 and the next start skips it.
    auto timed = connection.prepare("UPDATE _qm_migrations SET execution_time = ? WHERE version = ?");
    if (!timed) return unexpected(describe(timed.error()));
    timed->bind_all(static_cast<std::int64_t>(elapsed), version);
    if (auto done = timed->execute(); !done) return unexpected(describe(done.error()));
  }
  return {};
}

}  // namespace qm::gateway::db
