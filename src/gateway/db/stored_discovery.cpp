/*
 * Parses stored discovery texts and, for a migration, rewrites those that parse into one
 * serialized form. The rewrite first collects the new texts, then drops the triggers of servers,
 * updates the rows by rowid and creates the triggers again from their saved SQL. All of it relies
 * on the caller's transaction: a failure midway returns with triggers dropped, and only a rollback
 * brings them back.
 */
#include "gateway/db/stored_discovery.hpp"

#include "core/json/reader.hpp"

#include <utility>
#include <vector>

namespace qm::gateway::db {

using sqlite::Connection;
using sqlite::DbResult;

Expected<std::optional<DiscoveredOnServer>, std::string> read_stored_discovery(std::string_view text) {
  auto value = json::parse(text, {.reject_duplicates_depth = 1});
  if (!value) return unexpected(value.error().to_string());
  // A JSON null is a success holding none, which callers must tell apart from a failed parse.
  if (value->is_null()) return std::optional<DiscoveredOnServer>();
  auto discovered = take_discovered_on_server(std::move(*value));
  if (!discovered) return unexpected(std::move(discovered.error()));
  return std::optional<DiscoveredOnServer>(std::move(*discovered));
}

namespace {

// Quotes a name for use in SQL text, where identifiers cannot be bound as parameters; inner quotes
// are doubled, so a"b becomes "a""b".
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

struct Rewrite {
  std::int64_t rowid;
  std::string text;
};

// Every stored text that reads, in the stored form.
DbResult<std::vector<Rewrite>> readable_texts(Connection& connection) {
  auto select = connection.prepare("SELECT rowid, discovered FROM servers WHERE discovered IS NOT NULL");
  if (!select) return unexpected(std::move(select.error()));
  // Gathered in full before anything is written, so no UPDATE runs while this SELECT is still
  // walking the table.
  std::vector<Rewrite> rewrites;
  for (;;) {
    auto more = select->step();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) return rewrites;
    auto rowid = select->integer(0);
    if (!rowid) return unexpected(std::move(rowid.error()));
    auto text = select->text_view(1);
    if (!text) continue;  // not valid UTF-8: it stays, and the listings read it with U+FFFD
    auto read = read_stored_discovery(*text);
    // Skips both a text that does not parse and a JSON null.
    if (!read || !*read) continue;
    Rewrite rewrite{*rowid, {}};
    serialize_discovered_on_server(**read, rewrite.text);
    rewrites.push_back(std::move(rewrite));
  }
}

struct Trigger {
  std::string name;
  std::string sql;
};

// Takes every trigger on the table, not just those for updates. The SQL must be read before the
// drop, which removes it from sqlite_master.
DbResult<std::vector<Trigger>> triggers_of_servers(Connection& connection) {
  auto select = connection.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'servers'");
  if (!select) return unexpected(std::move(select.error()));
  return sqlite::fetch_all(*select, [](sqlite::Row& row) { return Trigger{row.text(0), row.text(1)}; });
}

}  // namespace

DbResult<void> store_discovery_in_one_form(Connection& connection) {
  auto rewrites = readable_texts(connection);
  if (!rewrites) return unexpected(std::move(rewrites.error()));
  // With nothing to rewrite the triggers are not touched.
  if (rewrites->empty()) return {};
  auto triggers = triggers_of_servers(connection);
  if (!triggers) return unexpected(std::move(triggers.error()));
  for (const auto& trigger : *triggers) {
    if (auto dropped = connection.execute_batch("DROP TRIGGER " + quoted_identifier(trigger.name)); !dropped) {
      return dropped;
    }
  }
  {
    auto update = connection.prepare("UPDATE servers SET discovered = ?, discovered_bytes = ? WHERE rowid = ?");
    if (!update) return unexpected(std::move(update.error()));
    for (const auto& rewrite : *rewrites) {
      // The length counts bytes, not characters, as in_stored_form compares it: "é" adds 2. The
      // cast selects the int64 overload of bind.
      update->bind_all(rewrite.text, static_cast<std::int64_t>(rewrite.text.size()), rewrite.rowid);
      if (auto done = update->execute(); !done) return unexpected(std::move(done.error()));
      // SQLite refuses new bindings on a statement that has run until it is reset.
      update->reset();
    }
  }
  for (const auto& trigger : *triggers) {
    if (auto created = connection.execute_batch(trigger.sql); !created) return created;
  }
  return {};
}

}  // namespace qm::gateway::db
