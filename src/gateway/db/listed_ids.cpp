#include "gateway/db/listed_ids.hpp"

#include "core/text.hpp"
#include "gateway/db/statements.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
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

std::vector<std::string> listed_ids(const std::vector<std::string>& stored) {
  std::vector<std::string> listed(stored.size());
  std::unordered_set<std::string> taken;
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!is_valid_utf8(stored[i])) {
      others.push_back(i);
      continue;
    }
    listed[i] = stored[i];
    taken.insert(stored[i]);
  }
  // In the order of their bytes, so that every listing numbers them alike.
  std::sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) { return stored[a] < stored[b]; });
  for (const std::size_t i : others) {
    const std::string text = to_valid_utf8(stored[i]);
    std::string candidate = text;
    for (int n = 2; taken.contains(candidate); ++n) candidate = fmt::format("{} ({})", text, n);
    taken.insert(candidate);
    listed[i] = std::move(candidate);
  }
  return listed;
}

sqlite::DbResult<std::optional<std::string>> stored_id_listed_as(sqlite::Connection& connection,
                                                                 std::string_view select_ids, std::string_view id) {
  if (!may_list_other_bytes(id)) return std::optional<std::string>();
  auto statement = connection.prepare_cached(select_ids);
  if (!statement) return unexpected(std::move(statement.error()));
  std::vector<std::string> stored;
  for (;;) {
    auto more = (*statement)->step();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    auto bytes = (*statement)->blob(0);
    if (!bytes) return unexpected(std::move(bytes.error()));
    if (*bytes == id) return std::optional<std::string>();  // a row has that id as it stands
    stored.push_back(std::move(*bytes));
  }
  const std::vector<std::string> listed = listed_ids(stored);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (listed[i] == id && stored[i] != id) return std::optional<std::string>(std::move(stored[i]));
  }
  return std::optional<std::string>();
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
