// The migration runner: applies, in version order, every up migration that
// the database does not record yet, each in its own transaction (its text,
// then its step, then its record), and refuses a database whose record it
// cannot trust.
#pragma once

#include "core/result.hpp"
#include "gateway/db/migrations.hpp"
#include "gateway/db/sqlite/connection.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qm::gateway::db {

// The bookkeeping table, one row per applied migration.
inline constexpr std::string_view kMigrationsTable = "_qm_migrations";

// Fails, naming the version where there is one, when a recorded migration
// is only partly applied, unknown to `set` or changed since, or when a
// migration's statements or commit fail (that migration is rolled back; the
// ones applied before it stay).
Expected<void, std::string> run_migrations(sqlite::Connection& connection, const std::vector<Migration>& set);

}  // namespace qm::gateway::db
