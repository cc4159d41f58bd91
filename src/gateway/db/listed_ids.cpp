#include "gateway/db/listed_ids.hpp"

#include "core/text.hpp"

#include <utility>

namespace qm::gateway::db {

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

}  // namespace qm::gateway::db
