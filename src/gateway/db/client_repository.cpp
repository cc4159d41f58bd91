// The clients table and the client templates.
#include "gateway/db/client_repository.hpp"

#include "gateway/db/listed_ids.hpp"
#include "gateway/db/sqlite_gateway_db.hpp"
#include "gateway/db/statements.hpp"

#include <fmt/format.h>


namespace qm::gateway {

using sqlite::Connection;
using sqlite::Row;

namespace {

// The id as stored, bytes that are not UTF-8 included (read_listed_client).
constexpr std::string_view kListClients =
    "SELECT CAST(id AS BLOB), name, status, config_path, created_at, updated_at, template_key FROM clients";
// The columns keep the order of kListClients, because read_client and read_listed_client use the
// same positions. A column added to one list must be added to the other and to both readers.
constexpr std::string_view kGetClient =
    "SELECT id, name, status, config_path, created_at, updated_at, template_key FROM clients WHERE id = ?";
// read_client_template reads these four columns by position, in this order.
constexpr std::string_view kListClientTemplates =
    "SELECT key, name, config_template, os FROM client_templates WHERE os = ?";
constexpr std::string_view kDeleteClient = "DELETE FROM clients WHERE id = ?";
constexpr std::string_view kRenameClient = "UPDATE clients SET name = ? WHERE id = ?";
constexpr std::string_view kSetClientNameAndTemplate = "UPDATE clients SET name = ?, template_key = ? WHERE id = ?";
// insert_client binds its seven values in exactly this column order.
constexpr std::string_view kInsertClient =
    "INSERT INTO clients (id, name, status, config_path, created_at, updated_at, template_key) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSetClientStatus = "UPDATE clients SET status = ? WHERE id = ?";

// A stored text that is not UTF-8 (written by an older build, or by hand) is
// read with U+FFFD in place of the bad bytes, so that the client is still
// listed and can be removed; no file has such a path as its name.
ClientRecord read_client(Row& row) {
  // The positions follow the SELECT list: 4 and 5 are created_at and updated_at, and 6 is
  // template_key, the one column read as optional.
  return ClientRecord{row.lossy_text(0), row.lossy_text(1), row.lossy_text(2),         row.lossy_text(3),
                      row.real(4),       row.real(5),       row.optional_lossy_text(6)};
}

// A listed client: its id as stored, which the listing then names
// (db::IdListing).
ClientRecord read_listed_client(Row& row) {
  // Only column 0 differs from read_client. A lossy read would already have replaced the bad
  // bytes, and relist() would no longer have the stored id to work from.
  return ClientRecord{row.blob(0),  row.lossy_text(1), row.lossy_text(2),         row.lossy_text(3),
                      row.real(4), row.real(5),       row.optional_lossy_text(6)};
}

ClientTemplate read_client_template(Row& row) {
  return ClientTemplate{row.text(0), row.text(1), row.text(2), row.text(3)};
}

GatewayError query_error(std::string text) { return GatewayError::db_query(std::move(text)); }

// An UPDATE or DELETE of one client: no changed row means no such client.
Result<void> one_client_changed(const sqlite::DbResult<std::int64_t>& changed, const std::string& id,
                                std::string_view failure) {
  // The text is a parameter, so fmt cannot check it at compile time. Each caller's text has two
  // placeholders, filled with the id and then the database error; a third would make fmt throw.
  if (!changed) return unexpected(query_error(fmt::format(fmt::runtime(failure), id, changed.error().to_string())));
  // SQLite counts a row that an UPDATE matched even when its values stay the same, so renaming a
  // client to its present name is not reported as a missing client.
  if (*changed == 0) return unexpected(GatewayError::db_not_found("Client", id));
  return {};
}

// The client listed as `id` removed; the number of rows removed.
sqlite::DbResult<std::int64_t> delete_client_row(Connection& c, const std::string& id) {
  // Resolves the id by itself instead of going through on_client, since a row about to be deleted
  // has no need to be given its listed id first.
  auto stored = db::stored_id(c, db::IdTable::kClients, id);
  if (!stored) return unexpected(std::move(stored.error()));
  return db::execute(c, kDeleteClient, *stored);
}

// `statement(stored id)` on the client listed as `id`, after it was given
// that id (db::adopt_listed_client_id).
template <class Statement>
auto on_client(Connection& c, const std::string& id, Statement statement)
    -> decltype(statement(std::optional<std::string>())) {
  // The id is resolved on the same connection and in the same job as the statement that uses it.
  // The return type is whatever the statement yields, so fetches and updates both fit, provided
  // that type can also carry a database error.
  auto stored = db::adopt_listed_client_id(c, id);
  if (!stored) return unexpected(std::move(stored.error()));
  return statement(*stored);
}

}  // namespace

// Reads every row first and then renames the ids in place, so the caller gets ids it can pass back
// to the other operations.
async::Task<Result<std::vector<ClientRecord>>> SqliteGatewayDb::list_clients() {
  auto pool = pool_;
  auto job = [](Connection& c) {
    auto rows = db::fetch_all(c, kListClients, read_listed_client);
    if (!rows) return rows;
    db::IdListing ids(db::IdTable::kClients);
    for (auto& record : *rows) {
      // The error is wrapped in the type of `rows` because the lambda's return type is deduced,
      // and all its returns must agree.
      if (auto listed = ids.relist(c, record.id); !listed) return decltype(rows)(unexpected(std::move(listed.error())));
    }
    return rows;
  };
  auto rows = co_await pool->run(std::move(job));
  if (!rows) co_return unexpected(query_error(fmt::format("Failed to fetch clients: {}", rows.error().to_string())));
  co_return std::move(*rows);
}

async::Task<Result<ClientRecord>> SqliteGatewayDb::get_client(std::string id) {
  auto pool = pool_;
  auto job = [id](Connection& c) {
    // Capturing by reference is enough here: on_client calls the lambda before it returns, while
    // the job's captures are still alive.
    return on_client(c, id, [&](const auto& stored) { return db::fetch_optional(c, kGetClient, read_client, stored); });
  };
  auto row = co_await pool->run(std::move(job));
  if (!row) co_return unexpected(query_error(fmt::format("Failed to fetch client {}: {}", id, row.error().to_string())));
  // Two levels are unpacked: the outer result says whether the query ran, the inner optional
  // whether a row was found. An unknown id is therefore a not-found error and not a query error.
  if (!*row) co_return unexpected(GatewayError::db_not_found("Client", id));
  co_return std::move(**row);
}

async::Task<Result<std::vector<ClientTemplate>>> SqliteGatewayDb::list_client_templates(std::string os) {
  auto pool = pool_;
  // The job copies `os` because the error text uses it after the wait. An `os` without templates
  // is not treated as an error.
  auto job = [os](Connection& c) { return db::fetch_all(c, kListClientTemplates, read_client_template, os); };
  auto rows = co_await pool->run(std::move(job));
  if (!rows) {
    co_return unexpected(
        query_error(fmt::format("Failed to fetch client templates for OS {}: {}", os, rows.error().to_string())));
  }
  co_return std::move(*rows);
}

async::Task<Result<void>> SqliteGatewayDb::delete_client(std::string id) {
  // An empty event tests false in the overload below, so nothing is recorded.
  EventAfter<void> none;
  co_return co_await delete_client(std::move(id), std::move(none));
}

async::Task<Result<void>> SqliteGatewayDb::delete_client(std::string id, EventAfter<void> event) {
  auto pool = pool_;
  static constexpr std::string_view kFailure = "Failed to remove client {}: {}";
  // The result is nested on purpose. The outer one fails when the pool could not run the job, the
  // inner one is the outcome of the deletion. An unknown id changes 0 rows and comes back as a
  // not-found error inside a successful outer result.
  auto job = [id, event](Connection& c) -> sqlite::DbResult<Result<void>> {
    auto deleted = one_client_changed(delete_client_row(c, id), id, kFailure);
    // The event is made from the outcome, so a failed deletion is recorded as well. What recording
    // returns is not looked at, and the deletion's own outcome is what the caller gets.
    if (event) record_on(c, event(deleted));
    return deleted;
  };
  auto deleted = co_await pool->run(std::move(job));
  if (deleted) co_return std::move(*deleted);
  // No connection could be had: nothing was deleted.
  Result<void> failed = one_client_changed(unexpected(std::move(deleted.error())), id, kFailure);
  // The job delivered no outcome on this path, so the event is recorded by a separate call.
  if (event) co_await record_alone(event(failed));
  co_return failed;
}

async::Task<Result<void>> SqliteGatewayDb::rename_client(std::string id, std::string name) {
  auto pool = pool_;
  // `name` is moved because only the job needs it; `id` is copied because the outcome below names
  // the client.
  auto job = [id, name = std::move(name)](Connection& c) {
    return on_client(c, id, [&](const auto& stored) { return db::execute(c, kRenameClient, name, stored); });
  };
  auto changed = co_await pool->run(std::move(job));
  co_return one_client_changed(changed, id, "Failed to update client {}: {}");
}

async::Task<Result<void>> SqliteGatewayDb::set_client_name_and_template(std::string id, std::string name,
                                                                       std::string template_key) {
  auto pool = pool_;
  auto job = [id, name = std::move(name), template_key = std::move(template_key)](Connection& c) {
    // One UPDATE sets both columns, so no reader finds a new name beside an old template key.
    return on_client(c, id,
                     [&](const auto& stored) { return db::execute(c, kSetClientNameAndTemplate, name, template_key, stored); });
  };
  auto changed = co_await pool->run(std::move(job));
  co_return one_client_changed(changed, id, "Failed to update client {}: {}");
}

async::Task<Result<void>> SqliteGatewayDb::insert_client(ClientRecord client) {
  auto pool = pool_;
  // The id is bound as given, without on_client, because a new client has no stored row to
  // resolve. The record is copied into the job since the errors below still use its id.
  auto job = [client](Connection& c) {
    return db::execute(c, kInsertClient, client.id, client.name, client.status, client.config_path, client.created_at,
                       client.updated_at, client.template_key);
  };
  auto inserted = co_await pool->run(std::move(job));
  if (!inserted) {
    // SQLite names no constraint: a repeated id and a repeated config_path
    // both report the field "id" and the new record's id.
    if (inserted.error().is_unique_violation()) {
      co_return unexpected(GatewayError::db_duplicate("Client", "id", client.id));
    }
    co_return unexpected(
        query_error(fmt::format("Failed to create client {}: {}", client.id, inserted.error().to_string())));
  }
  co_return Result<void>();
}

async::Task<Result<void>> SqliteGatewayDb::set_client_status(std::string id, std::string status) {
  auto pool = pool_;
  auto job = [id, status = std::move(status)](Connection& c) {
    // The status is written just as the caller passed it, and a missing client shows up as zero
    // changed rows.
    return on_client(c, id, [&](const auto& stored) { return db::execute(c, kSetClientStatus, status, stored); });
  };
  auto changed = co_await pool->run(std::move(job));
  co_return one_client_changed(changed, id, "Failed to update client {} status: {}");
}

}  // namespace qm::gateway
