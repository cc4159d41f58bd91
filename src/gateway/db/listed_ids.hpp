// Ids as the listings show them. A stored id that is not UTF-8 (written by an
// older build, or by hand) is listed with U+FFFD in place of its bad bytes
// (Statement::lossy_text), so no statement that binds the listed text finds
// its row; a removal looks the stored bytes up here and binds those. Where
// that text is another row's id, or the listed id of another such row (two
// ids that differ only in their bad bytes), it is followed by " (2)",
// " (3)", ... so that every row is listed under an id of its own
// (listed_ids).
//
// A client's id is moreover adopted: the first operation that names the
// client by its listed id stores that text as the client's id, and as the
// client id of its associations. No caller can name the stored bytes (the
// page, the commands' arguments and the bridge's `--client-id`, read from a
// JSON configuration file, all carry text), so the listed text is the only
// id the client can be used by; once it is the stored id, every command that
// the listing offers, and every bridge started with it, finds the client
// and its servers.
#pragma once

#include "gateway/db/sqlite/connection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::gateway::db {

// Whether `id` may be the listed text of an id that is not UTF-8: it holds U+FFFD.
bool may_list_other_bytes(std::string_view id);

// The listed id of each of a table's stored ids (all of them, in any order):
// a UTF-8 id as it is; any other as its text with U+FFFD for the bad bytes,
// followed, where that text is taken by a UTF-8 id or by one of these
// listed before it (in the order of their bytes), by " (n)" with the
// smallest n from 2 that is free.
std::vector<std::string> listed_ids(const std::vector<std::string>& stored);

// The bytes of the stored id that is listed as `id` (listed_ids). `select_ids`
// reads every id of a table that is not NULL as a BLOB. None when `id` holds
// no U+FFFD, when a row has `id` itself, or when no row is listed as `id`.
sqlite::DbResult<std::optional<std::string>> stored_id_listed_as(sqlite::Connection& connection,
                                                                 std::string_view select_ids, std::string_view id);

// Every client id, as stored, for stored_id_listed_as().
inline constexpr std::string_view kClientIdsAsStored = "SELECT CAST(id AS BLOB) FROM clients WHERE id IS NOT NULL";

// Makes `id` the stored id of the one client listed as `id` whose stored id
// is not UTF-8, and of its associations, in a savepoint of its own; nothing
// when stored_id_listed_as() finds none. Called by every operation that
// takes a client id, before it binds `id`.
sqlite::DbResult<void> adopt_listed_client_id(sqlite::Connection& connection, std::string_view id);

}  // namespace qm::gateway::db
