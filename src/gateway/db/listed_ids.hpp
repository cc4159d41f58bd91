// Ids as the listings show them. A stored id that is not UTF-8 (written by an
// older build, or by hand) is listed with U+FFFD in place of its bad bytes
// (Statement::lossy_text), so no statement that binds the listed text finds
// its row; a removal looks the stored bytes up here and binds those.
#pragma once

#include "gateway/db/sqlite/connection.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qm::gateway::db {

// Whether `id` may be the listed text of an id that is not UTF-8: it holds U+FFFD.
bool may_list_other_bytes(std::string_view id);

// The bytes of the one stored id that is listed as `id`. `select_ids` reads
// every id of a table that is not NULL as a BLOB. None when `id` holds no U+FFFD, when a row
// has `id` itself, or when no row or more than one is listed as `id`.
sqlite::DbResult<std::optional<std::string>> stored_id_listed_as(sqlite::Connection& connection,
                                                                 std::string_view select_ids, std::string_view id);

}  // namespace qm::gateway::db
