#include "gateway/db/listed_ids.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "gateway/db/statements.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace qm::gateway::db {

namespace {

// Every id of the table that is not NULL, as stored.
std::string_view select_ids(IdTable table) {
  switch (table) {
    case IdTable::kServers:
      return "SELECT CAST(id AS BLOB) FROM servers WHERE id IS NOT NULL";
    case IdTable::kClients:
      break;
  }
  return "SELECT CAST(id AS BLOB) FROM clients WHERE id IS NOT NULL";
}

constexpr std::string_view kAdoptClient = "UPDATE clients SET id = ? WHERE id = ?";
constexpr std::string_view kAdoptAssociations = "UPDATE client_servers SET client_id = ? WHERE client_id = ?";
// The associations point at the old id until their own update: the check of
// their foreign key waits for the end of the savepoint.
constexpr std::string_view kBegin = "SAVEPOINT adopt_listed_id; PRAGMA defer_foreign_keys = ON;";
constexpr std::string_view kEnd = "PRAGMA defer_foreign_keys = OFF; RELEASE adopt_listed_id;";
constexpr std::string_view kUndo =
    "PRAGMA defer_foreign_keys = OFF; ROLLBACK TO adopt_listed_id; RELEASE adopt_listed_id;";

// The listed id of a stored id that is not UTF-8, before any other row is
// looked at: its text, then what each U+FFFD stands for.
std::string own_listed_id(std::string_view stored) {
  std::string listed = to_valid_utf8(stored);
  listed += " (";
  bool first = true;
  for (const std::string_view bytes : replaced_sequences(stored)) {
    if (!first) listed += ' ';
    first = false;
    listed += hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  listed += ')';
  return listed;
}

// Whether `id` may be the listed id of a stored id that is not UTF-8: it holds U+FFFD.
bool may_list_other_bytes(std::string_view id) { return id.find("\xEF\xBF\xBD") != std::string_view::npos; }

sqlite::DbResult<std::vector<std::string>> stored_ids(sqlite::Connection& connection, IdTable table) {
  return fetch_all(connection, select_ids(table), [](sqlite::Row& row) { return row.blob(0); });
}

}  // namespace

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
  // No two ids that are not UTF-8 have the same own listed id (it gives
  // their bytes back), so only a UTF-8 id can have taken one.
  std::vector<std::size_t> displaced;
  for (const std::size_t i : others) {
    listed[i] = own_listed_id(stored[i]);
    if (!taken.insert(listed[i]).second) displaced.push_back(i);
  }
  // Those in the order of their bytes, so that every listing numbers them alike.
  std::sort(displaced.begin(), displaced.end(), [&](std::size_t a, std::size_t b) { return stored[a] < stored[b]; });
  for (const std::size_t i : displaced) {
    const std::string own = listed[i];
    for (int n = 2; taken.contains(listed[i]); ++n) listed[i] = fmt::format("{} ({})", own, n);
    taken.insert(listed[i]);
  }
  return listed;
}

sqlite::DbResult<std::string_view> IdListing::listed(sqlite::Connection& connection, std::string_view stored) {
  if (is_valid_utf8(stored)) return stored;
  if (!others_) {
    auto ids = stored_ids(connection, table_);
    if (!ids) return unexpected(std::move(ids.error()));
    const std::vector<std::string> listed = listed_ids(*ids);
    others_.emplace();
    for (std::size_t i = 0; i < ids->size(); ++i) {
      if (!is_valid_utf8((*ids)[i])) others_->emplace(std::move((*ids)[i]), listed[i]);
    }
  }
  auto found = others_->find(std::string(stored));
  if (found == others_->end()) found = others_->emplace(std::string(stored), own_listed_id(stored)).first;
  return std::string_view(found->second);
}

sqlite::DbResult<void> IdListing::relist(sqlite::Connection& connection, std::string& id) {
  if (is_valid_utf8(id)) return {};
  auto listed = this->listed(connection, id);
  if (!listed) return unexpected(std::move(listed.error()));
  id = std::string(*listed);
  return {};
}

sqlite::DbResult<std::optional<std::string>> stored_id(sqlite::Connection& connection, IdTable table,
                                                       std::string_view id) {
  if (!is_valid_utf8(id)) return std::optional<std::string>();
  if (!may_list_other_bytes(id)) return std::optional<std::string>(id);
  auto ids = stored_ids(connection, table);
  if (!ids) return unexpected(std::move(ids.error()));
  // A row that has `id` as it stands is listed under it.
  if (std::find(ids->begin(), ids->end(), id) != ids->end()) return std::optional<std::string>(id);
  const std::vector<std::string> listed = listed_ids(*ids);
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (listed[i] == id) return std::optional<std::string>(std::move((*ids)[i]));
  }
  return std::optional<std::string>(id);
}

sqlite::DbResult<std::optional<std::string>> adopt_listed_client_id(sqlite::Connection& connection,
                                                                    std::string_view id) {
  auto stored = stored_id(connection, IdTable::kClients, id);
  if (!stored || !*stored || **stored == id) return stored;
  if (auto begun = connection.execute_batch(kBegin); !begun) return unexpected(std::move(begun.error()));
  const std::string text(id);
  auto moved = execute(connection, kAdoptClient, text, **stored);
  if (moved) moved = execute(connection, kAdoptAssociations, text, **stored);
  if (!moved) {
    (void)connection.execute_batch(kUndo);
    return unexpected(std::move(moved.error()));
  }
  if (auto ended = connection.execute_batch(kEnd); !ended) {
    (void)connection.execute_batch(kUndo);
    return unexpected(std::move(ended.error()));
  }
  return std::optional<std::string>(text);
}

}  // namespace qm::gateway::db
