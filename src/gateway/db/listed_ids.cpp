#include "gateway/db/listed_ids.hpp"

#include "core/text.hpp"
#include "gateway/db/statements.hpp"

#include <utility>

namespace qm::gateway::db {

namespace {

constexpr std::string_view kAdoptClient = "UPDATE clients SET id = ? WHERE CAST(id AS BLOB) = ?";
constexpr std::string_view kAdoptAssociations =
    "UPDATE client_servers SET client_id = ? WHERE CAST(client_id AS BLOB) = ?";
// The associations point at the old id until their own update: the check of
// their foreign key waits for the end of the savepoint.
constexpr std::string_view kBegin = "SAVEPOINT adopt_listed_id; PRAGMA defer_foreign_keys = ON;";
constexpr std::string_view kEnd = "PRAGMA defer_foreign_keys = OFF; RELEASE adopt_listed_id;";
constexpr std::string_view kUndo =
    "PRAGMA defer_foreign_keys = OFF; ROLLBACK TO adopt_listed_id; RELEASE adopt_listed_id;";

}  // namespace

bool may_list_other_bytes(std::string_view id) { return id.find("\xEF\xBF\xBD") != std::string_view::npos; }

sqlite::DbResult<std::optional<std::string>> stored_id_listed_as(sqlite::Connection& connection,
                                                                 std::string_view select_ids, std::string_view id) {
  if (!may_list_other_bytes(id)) return std::optional<std::string>();
  auto statement = connection.prepare_cached(select_ids);
  if (!statement) return unexpected(std::move(statement.error()));
  std::optional<std::string> found;
  bool ambiguous = false;
  for (;;) {
    auto more = (*statement)->step();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    auto bytes = (*statement)->blob(0);
    if (!bytes) return unexpected(std::move(bytes.error()));
    if (*bytes == id) return std::optional<std::string>();
    if (is_valid_utf8(*bytes) || to_valid_utf8(*bytes) != id) continue;
    ambiguous = ambiguous || found.has_value();
    found = std::move(*bytes);
  }
  if (ambiguous) return std::optional<std::string>();
  return found;
}

sqlite::DbResult<void> adopt_listed_client_id(sqlite::Connection& connection, std::string_view id) {
  auto stored = stored_id_listed_as(connection, kClientIdsAsStored, id);
  if (!stored) return unexpected(std::move(stored.error()));
  if (!*stored) return {};
  if (auto begun = connection.execute_batch(kBegin); !begun) return begun;
  const std::string text(id);
  auto moved = execute(connection, kAdoptClient, text, sqlite::Blob{**stored});
  if (moved) moved = execute(connection, kAdoptAssociations, text, sqlite::Blob{**stored});
  if (!moved) {
    (void)connection.execute_batch(kUndo);
    return unexpected(std::move(moved.error()));
  }
  return connection.execute_batch(kEnd);
}

}  // namespace qm::gateway::db
