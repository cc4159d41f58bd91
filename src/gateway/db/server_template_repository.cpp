// The server_templates table, read only.
#include "gateway/db/server_template_repository.hpp"

#include "gateway/db/reading_queries.hpp"
#include "gateway/db/sqlite_gateway_db.hpp"
#include "gateway/db/statements.hpp"

#include <fmt/format.h>

namespace qm::gateway {

using sqlite::Connection;

namespace {

// Columns are read by position, so both kListTemplates and kGetTemplate must select these seven in
// this order. Columns 4 to 6 are read as optional, the first four as plain text.
ServerTemplate read_template(sqlite::Row& row) {
  return ServerTemplate{row.text(0),          row.text(1),          row.text(2),         row.text(3),
                        row.optional_text(4), row.optional_text(5), row.optional_text(6)};
}

}  // namespace

async::Task<Result<std::vector<ServerTemplate>>> SqliteGatewayDb::list_server_templates() {
  // The coroutine works through its own copy of the pool handle and does not touch the object's
  // members after it suspends.
  auto pool = pool_;
  auto job = [](Connection& c) { return db::fetch_all(c, db::kListTemplates, read_template); };
  auto rows = co_await pool->run(std::move(job));
  if (!rows) {
    co_return unexpected(
        GatewayError::db_query(fmt::format("Failed to fetch server templates: {}", rows.error().to_string())));
  }
  co_return std::move(*rows);
}

async::Task<Result<ServerTemplate>> SqliteGatewayDb::get_server_template(std::string key) {
  auto pool = pool_;
  // The job gets its own copy of the key, because the messages below still need it after the job
  // has been moved away.
  auto job = [key](Connection& c) { return db::fetch_optional(c, db::kGetTemplate, read_template, key); };
  auto row = co_await pool->run(std::move(job));
  if (!row) {
    co_return unexpected(GatewayError::db_query(
        fmt::format("Failed to fetch server template with key {}: {}", key, row.error().to_string())));
  }
  // The outer result tells whether the query ran, the inner optional whether a row matched, so an
  // unknown key ends here as not found and not as a query error.
  if (!*row) co_return unexpected(GatewayError::db_not_found("Template", key));
  co_return std::move(**row);
}

}  // namespace qm::gateway
