// The servers table: listing, reading, saving and deleting servers.
#include "gateway/db/server_repository.hpp"

#include "gateway/db/listed_ids.hpp"
#include "gateway/db/reading_queries.hpp"
#include "gateway/db/sqlite_gateway_db.hpp"
#include "gateway/db/statements.hpp"
#include "gateway/db/stored_discovery.hpp"
#include "gateway/db/stored_time.hpp"
#include "gateway/db/transaction.hpp"

#include "core/json/read_errors.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/uuid.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <cmath>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::db::servers"

using sqlite::Connection;
using sqlite::DbResult;
using sqlite::Row;

namespace {

constexpr std::string_view kListServers =
    "SELECT id, name, transport, created_at, updated_at, command, env, url, description, discovered, template_key "
    "FROM servers";
constexpr std::string_view kListServersForClient =
    "SELECT s.id, s.name, s.transport, s.created_at, s.updated_at, s.command, s.env, s.url, s.description, "
    "s.discovered, s.template_key FROM servers s JOIN client_servers cs ON s.id = cs.server_id WHERE cs.client_id = ?";
constexpr std::string_view kUpdateServer =
    "UPDATE servers SET name = ?, transport = ?, command = ?, env = ?, url = ?, description = ?, discovered = ?, "
    "discovered_bytes = ?, template_key = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kInsertServer =
    "INSERT INTO servers ( id, name, transport, command, env, url, description, discovered, discovered_bytes, "
    "template_key, created_at, updated_at ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteAssociations = "DELETE FROM client_servers WHERE server_id = ?";
constexpr std::string_view kDeleteServer = "DELETE FROM servers WHERE id = ?";

// One servers row as it is read.
struct ServerRow {
  std::string id;
  std::string name;
  std::string transport;
  double created_at = 0;
  double updated_at = 0;
  std::optional<std::string> command;
  std::optional<std::string> env;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<std::string> discovered;
  std::optional<std::string> template_key;
};

// A stored text that is not UTF-8 (written by an older build, or by hand) is
// read with U+FFFD in place of the bad bytes, so that the server is still
// listed and can be removed; the id is read as it is stored, for the listing
// to name (db::IdListing).
ServerRow read_server_row(Row& row) {
  return ServerRow{row.stored_text(0),         row.lossy_text(1),          row.lossy_text(2),
                   row.real(3),                row.real(4),                row.optional_lossy_text(5),
                   row.optional_lossy_text(6), row.optional_lossy_text(7), row.optional_lossy_text(8),
                   row.optional_lossy_text(9), row.optional_lossy_text(10)};
}

Expected<std::optional<EnvMap>, std::string> read_env(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return unexpected(value.error().to_string());
  if (value->is_null()) return std::optional<EnvMap>();
  if (!value->is_object()) return unexpected(json::invalid_type(*value, "a map"));
  EnvMap env;
  for (auto& [name, member] : value->items()) {
    if (!member.is_string()) return unexpected(json::invalid_type(member, "a string"));
    env.insert_or_assign(name, member.get<std::string>());
  }
  return std::optional<EnvMap>(std::move(env));
}

// The record of a row, or the JSON reader's description of why not.
Expected<ServerRecord, std::string> server_row_to_record(ServerRow row) {
  std::optional<DiscoveredOnServer> discovered;
  if (row.discovered) {
    auto read = db::read_stored_discovery(*row.discovered);
    if (!read) return unexpected(std::move(read.error()));
    discovered = std::move(*read);
  }
  std::optional<EnvMap> env;
  if (row.env) {
    auto read = read_env(*row.env);
    if (!read) return unexpected(std::move(read.error()));
    env = std::move(*read);
  }
  return ServerRecord{std::move(row.id),          std::move(row.name),    std::move(row.transport),
                      row.created_at,             row.updated_at,         std::move(row.command),
                      std::move(env),             std::move(row.url),     std::move(row.description),
                      std::move(discovered),      std::move(row.template_key)};
}

// The record of a row; a row that does not convert is left out, with a warning.
std::optional<ServerRecord> convert_row(ServerRow row) {
  auto record = server_row_to_record(std::move(row));
  if (!record) {
    QM_WARN(log_target::kProxy, "Failed to convert server record: {}", record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

// The records of a statement's rows, read and converted on the pool's thread:
// a stored discovery is parsed there, not on the caller's.
template <class... Args>
sqlite::DbResult<std::vector<ServerRecord>> fetch_records(Connection& connection, std::string_view sql,
                                                         const Args&... args) {
  auto rows = db::fetch_all(connection, sql, read_server_row, args...);
  if (!rows) return unexpected(std::move(rows.error()));
  db::IdListing ids(db::IdTable::kServers);
  std::vector<ServerRecord> records;
  records.reserve(rows->size());
  for (auto& row : *rows) {
    if (auto listed = ids.relist(connection, row.id); !listed) return unexpected(std::move(listed.error()));
    if (auto record = convert_row(std::move(row))) records.push_back(std::move(*record));
  }
  return records;
}

// The JSON array of serialize_server_record texts of the rows, each written
// from its columns as the statement reads it: a discovery in the stored form
// is spliced in as it is, any other is read and written anew. A row that
// does not convert is left out with the warning of convert_row; the warnings
// wait until every row has been read, as they come after the read there.
sqlite::DbResult<std::string> write_rows_as_json(Connection& connection, std::size_t expected_size) {
  auto statement = connection.prepare_cached(db::kListServersToHandOn);
  if (!statement) return unexpected(std::move(statement.error()));
  std::string out;
  out.reserve(expected_size);
  out += '[';
  std::vector<std::string> unconverted;
  db::IdListing ids(db::IdTable::kServers);
  std::string rewritten;  // a discovery not in the stored form, written anew
  // Where a text that is not UTF-8 is repaired (read_server_row), by column.
  std::array<std::string, 11> rooms;
  for (;;) {
    auto more = (*statement)->step();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    for (auto& room : rooms) room.clear();
    Row row(**statement);
    auto stored_id = (*statement)->stored_text_view(0);
    if (!stored_id) return unexpected(std::move(stored_id.error()));
    auto id = ids.listed(connection, *stored_id);
    if (!id) return unexpected(std::move(id.error()));
    StoredServerRecord record{*id,
                              row.lossy_text_view(1, rooms[1]),
                              row.lossy_text_view(2, rooms[2]),
                              row.real(3),
                              row.real(4),
                              row.optional_lossy_text_view(5, rooms[5]),
                              nullptr,
                              row.optional_lossy_text_view(7, rooms[7]),
                              row.optional_lossy_text_view(8, rooms[8]),
                              row.optional_lossy_text_view(9, rooms[9]),
                              row.optional_lossy_text_view(10, rooms[10])};
    const auto env_text = row.optional_lossy_text_view(6, rooms[6]);
    if (row.error()) return unexpected(*row.error());
    // A repaired text is not the one whose length was recorded.
    const bool repaired = !rooms[9].empty();
    if (record.discovered_json &&
        (repaired || !db::in_stored_form(*record.discovered_json, (*statement)->integer_if_integer(11)))) {
      auto read = db::read_stored_discovery(*record.discovered_json);
      if (!read) {
        unconverted.push_back(std::move(read.error()));
        continue;
      }
      record.discovered_json.reset();
      if (*read) {
        rewritten.clear();
        serialize_discovered_on_server(**read, rewritten);
        record.discovered_json = rewritten;
      }
    }
    std::optional<EnvMap> env;
    if (env_text) {
      auto read = read_env(*env_text);
      if (!read) {
        unconverted.push_back(std::move(read.error()));
        continue;
      }
      env = std::move(*read);
    }
    record.env = env ? &*env : nullptr;
    if (out.size() > 1) out += ',';
    serialize_stored_server_record(record, out);
  }
  out += ']';
  for (const auto& fault : unconverted) QM_WARN(log_target::kProxy, "Failed to convert server record: {}", fault);
  return out;
}

std::optional<std::string> env_text(const std::optional<EnvMap>& env) {
  if (!env || env->empty()) return std::nullopt;
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  for (const auto& [name, value] : *env) writer.key(name).string(value);
  writer.end_object();
  return out;
}

}  // namespace

async::Task<Result<std::vector<ServerRecord>>> SqliteGatewayDb::list_servers() {
  auto pool = pool_;
  auto job = [](Connection& c) { return fetch_records(c, kListServers); };
  auto records = co_await pool->run(std::move(job));
  if (!records) {
    co_return unexpected(GatewayError::db_query(fmt::format("Failed to fetch servers: {}", records.error().to_string())));
  }
  co_return std::move(*records);
}

async::Task<Result<std::string>> SqliteGatewayDb::list_servers_json() {
  auto pool = pool_;
  // Written on the pool's thread, row by row, into room for a listing an
  // eighth longer than the last one.
  auto job = [size = listing_size_](Connection& c) {
    auto written = write_rows_as_json(c, size->load(std::memory_order_relaxed) / 8 * 9);
    if (written) size->store(written->size(), std::memory_order_relaxed);
    return written;
  };
  auto listed = co_await pool->run(std::move(job));
  if (!listed) co_return unexpected(GatewayError::db_query(fmt::format("Failed to fetch servers: {}", listed.error().to_string())));
  co_return std::move(*listed);
}

async::Task<Result<std::vector<ServerRecord>>> SqliteGatewayDb::list_servers_for_client(std::string client_id) {
  auto pool = pool_;
  auto job = [client_id](Connection& c) -> sqlite::DbResult<std::vector<ServerRecord>> {
    // A bridge started with the listed id of a client stored under bad bytes finds it too.
    auto client = db::adopt_listed_client_id(c, client_id);
    if (!client) return unexpected(std::move(client.error()));
    return fetch_records(c, kListServersForClient, *client);
  };
  auto records = co_await pool->run(std::move(job));
  if (!records) {
    co_return unexpected(GatewayError::db_query(
        fmt::format("Failed to fetch servers for client {}: {}", client_id, records.error().to_string())));
  }
  co_return std::move(*records);
}

async::Task<Result<ServerRecord>> SqliteGatewayDb::get_server_by_id(std::string id) {
  auto pool = pool_;
  auto job = [id](Connection& c) -> sqlite::DbResult<std::optional<ServerRow>> {
    auto stored = db::stored_id(c, db::IdTable::kServers, id);
    if (!stored) return unexpected(std::move(stored.error()));
    auto row = db::fetch_optional(c, db::kGetServer, read_server_row, *stored);
    if (row && *row) (*row)->id = id;  // the id it is listed under
    return row;
  };
  auto row = co_await pool->run(std::move(job));
  if (!row) co_return unexpected(GatewayError::db_query(fmt::format("Failed to fetch server {}: {}", id, row.error().to_string())));
  if (!*row) co_return unexpected(GatewayError::db_not_found("Server", id));
  auto record = server_row_to_record(std::move(**row));
  if (!record) co_return unexpected(GatewayError::db_conversion(std::move(record.error())));
  co_return std::move(*record);
}

namespace {

// The values bound, in the order of both statements; the transport rule
// keeps only the values of the form's own transport.
struct ServerValues {
  std::string name, transport;
  std::optional<std::string> command, env, url, description;
  std::string discovered;  // in the stored form, with its length beside it
  std::optional<std::string> template_key;
  double now;
};

// The form's texts are moved into the values and its discovery is written in
// the stored form; the discovery's records stay in `form`.
ServerValues server_values(ServerFormData& form) {
  ServerValues values{std::move(form.name), std::move(form.transport), {}, {}, {}, std::move(form.description), {},
                      std::move(form.template_key), db::now_millis()};
  serialize_discovered_on_server(form.discovered, values.discovered);
  if (values.transport == "stdio") {
    values.command = std::move(form.command);
    values.env = env_text(form.env);
  } else if (values.transport == "http") {
    values.url = std::move(form.url);
  }
  return values;
}

GatewayError save_failure(bool update, const std::string& id, const sqlite::DbError& error) {
  if (update) return GatewayError::db_query(fmt::format("Failed to update server {}: {}", id, error.to_string()));
  // SQLite names no constraint, so the field is always "id".
  if (error.is_unique_violation()) return GatewayError::db_duplicate("Server", "id", id);
  return GatewayError::db_query(fmt::format("Failed to create server {}: {}", id, error.to_string()));
}

// The rows written: the server listed as `id` changed, or a new one with `id`.
sqlite::DbResult<std::int64_t> write_row(Connection& c, bool update, const ServerValues& values, const std::string& id) {
  const auto discovered_bytes = static_cast<std::int64_t>(values.discovered.size());
  if (!update) {
    return db::execute(c, kInsertServer, id, values.name, values.transport, values.command, values.env, values.url,
                       values.description, values.discovered, discovered_bytes, values.template_key, values.now,
                       values.now);
  }
  auto stored = db::stored_id(c, db::IdTable::kServers, id);
  if (!stored) return unexpected(std::move(stored.error()));
  return db::execute(c, kUpdateServer, values.name, values.transport, values.command, values.env, values.url,
                     values.description, values.discovered, discovered_bytes, values.template_key, values.now,
                     *stored);
}

// The server written, as write_row says: its id, or the failure.
Result<std::string> write_server(Connection& c, bool update, const ServerValues& values, const std::string& id) {
  auto written = write_row(c, update, values, id);
  if (!written) return unexpected(save_failure(update, id, written.error()));
  if (*written == 0) return unexpected(GatewayError::db_not_found("Server", id));
  return id;
}

// The statements of a removal, inside its transaction: the outcome that the
// transaction's end commits or rolls back.
async::Task<Result<void>> delete_server_rows(db::Transaction& transaction, std::string id) {
  // Statements run on the pool's threads and may outlive this frame when the
  // caller gives up: they own what they use. The first finds the row's
  // stored id for both.
  auto delete_associations = [id](Connection& c) -> DbResult<std::optional<std::string>> {
    auto stored = db::stored_id(c, db::IdTable::kServers, id);
    if (!stored) return stored;
    if (auto deleted = db::execute(c, kDeleteAssociations, *stored); !deleted) return unexpected(std::move(deleted.error()));
    return stored;
  };
  auto stored = co_await transaction.run(std::move(delete_associations));
  if (!stored) {
    co_return unexpected(GatewayError::db_query(fmt::format(
        "Failed to delete client-server associations for server {}: {}", id, stored.error().to_string())));
  }
  auto delete_server = [stored = std::move(*stored)](Connection& c) { return db::execute(c, kDeleteServer, stored); };
  auto deleted = co_await transaction.run(std::move(delete_server));
  if (!deleted) {
    co_return unexpected(
        GatewayError::db_query(fmt::format("Failed to delete server {}: {}", id, deleted.error().to_string())));
  }
  if (*deleted == 0) co_return unexpected(GatewayError::db_not_found("Server", id));
  co_return Result<void>();
}

}  // namespace

async::Task<Result<std::string>> SqliteGatewayDb::upsert_server(std::optional<std::string> id, ServerFormData form) {
  EventAfter<std::string> none;
  co_return co_await upsert_server(std::move(id), std::move(form), std::move(none));
}

async::Task<Result<std::string>> SqliteGatewayDb::upsert_server(std::optional<std::string> id, ServerFormData form,
                                                                EventAfter<std::string> event) {
  auto pool = pool_;
  const bool update = id.has_value();
  std::string saved_id = update ? std::move(*id) : uuid_v4_string();
  auto values = server_values(form);
  {
    // What is left of the form (the discovery's records, hundreds of
    // allocations for a large discovery) is freed on this thread once the
    // statements below are on their way, while the pool's thread starts,
    // instead of before they are handed over.
    auto executor = co_await boost::asio::this_coro::executor;
    auto release = [left = std::move(form)] {};
    boost::asio::post(executor, std::move(release));
  }
  // The row and its event on one trip: the statements run back to back on
  // the pool's thread, each its own commit.
  auto job = [values = std::move(values), update, saved_id,
              event](Connection& c) -> DbResult<Result<std::string>> {
    Result<std::string> saved = write_server(c, update, values, saved_id);
    if (event) record_on(c, event(saved));
    return saved;
  };
  auto saved = co_await pool->run(std::move(job));
  if (saved) co_return std::move(*saved);

  // No connection could be had: nothing was written, and the event of the
  // failure takes a trip of its own.
  Result<std::string> failed = unexpected(save_failure(update, saved_id, saved.error()));
  if (event) co_await record_alone(event(failed));
  co_return failed;
}

async::Task<Result<void>> SqliteGatewayDb::delete_server(std::string id) {
  EventAfter<void> none;
  co_return co_await delete_server(std::move(id), std::move(none));
}

async::Task<Result<void>> SqliteGatewayDb::delete_server(std::string id, EventAfter<void> event) {
  auto transaction = co_await begin_transaction(event);
  if (!transaction) co_return unexpected(std::move(transaction.error()));
  auto statements = delete_server_rows(*transaction, id);
  auto done = co_await std::move(statements);
  co_return co_await end_transaction(*transaction, std::move(done),
                                     fmt::format("Failed to commit transaction for server {}", id), std::move(event));
}

}  // namespace qm::gateway
