// Ids as the listings show them. A stored id that is UTF-8 is listed as it
// is. One that is not (written by an older build, or by hand) is listed as
// its text with U+FFFD in place of its bad bytes, followed by the bytes that
// each U+FFFD stands for, in hexadecimal: "s-\xFF" is listed as
// "s-\uFFFD (ff)", "a\xFFb\xFE" as "a\uFFFDb\uFFFD (ff fe)", and a U+FFFD
// stored as it is counts as "efbfbd" there. So the listed id is made of the
// row's own bytes alone, and no two such rows are listed alike: it stays the
// row's id for as long as the row exists, whatever rows come and go beside
// it. Only where that text is a UTF-8 id of another row (written so by
// hand) does the row take the first of " (2)", " (3)", ... after it that no
// other row is listed under.
//
// Every operation that takes a server's or a client's id takes it as it is
// listed, and finds its row through stored_id() and nothing else; an id
// that no listing shows (one that is not UTF-8, or a text with U+FFFD that
// names no row) names nothing.
//
// A client's id is moreover adopted: the first operation that names the
// client by its listed id stores that text as the client's id, and as the
// client id of its associations. No caller can name the stored bytes (the
// page, the commands' arguments and the bridge's `--client-id`, read from a
// JSON configuration file, all carry text), so the listed text is the id the
// client is used by; once it is the stored id, a bridge started with it
// finds the client and its servers by the text alone. The listed id is the
// same before and after.
#pragma once

#include "gateway/db/sqlite/connection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::gateway::db {

// The tables whose rows are named by listed ids.
enum class IdTable { kServers, kClients };

// The listed id of each of a table's stored ids (all of them, in any order),
// as the header says.
std::vector<std::string> listed_ids(const std::vector<std::string>& stored);

// The listed ids of a table's rows for a listing that reads the rows one by
// one: a stored id that is UTF-8 is its own; the table's other ids are read
// once, at the first of them. Used on one connection, in one job.
class IdListing {
 public:
  explicit IdListing(IdTable table) : table_(table) {}

  // The listed id of the stored id `stored`: `stored` itself when it is
  // UTF-8, else a view into this listing, valid as long as it is.
  sqlite::DbResult<std::string_view> listed(sqlite::Connection& connection, std::string_view stored);
  // The same, written over `id`.
  sqlite::DbResult<void> relist(sqlite::Connection& connection, std::string& id);

 private:
  IdTable table_;
  // By stored id, every one of the table that is not UTF-8, and any other
  // asked for (an association's id that no row has).
  std::optional<std::unordered_map<std::string, std::string>> others_;
};

// What a statement binds as the stored id of the row listed as `id`: the
// bytes of the stored id that is not UTF-8 and is listed as `id`, else `id`
// itself. None (bound as NULL, which no id equals) when `id` is not UTF-8:
// no listing shows such an id.
sqlite::DbResult<std::optional<std::string>> stored_id(sqlite::Connection& connection, IdTable table,
                                                       std::string_view id);

// stored_id() of a client, after the client listed as `id` whose stored id
// is not UTF-8, if there is one, was given `id` as its stored id, and its
// associations with it, in a savepoint of its own. Called by every operation
// that takes a client id, but the removal, which has no need to.
sqlite::DbResult<std::optional<std::string>> adopt_listed_client_id(sqlite::Connection& connection,
                                                                    std::string_view id);

}  // namespace qm::gateway::db
