// The client_servers table: which servers each client uses.
#include "gateway/db/association_repository.hpp"

#include "gateway/db/listed_ids.hpp"
#include "gateway/db/reading_queries.hpp"
#include "gateway/db/sqlite_gateway_db.hpp"
#include "gateway/db/statements.hpp"
#include "gateway/db/transaction.hpp"

#include <fmt/format.h>

namespace qm::gateway {

using sqlite::Connection;

namespace {

// Both statements work on stored ids, so the ids a caller passes in are resolved before they are
// bound.
constexpr std::string_view kDeleteForClient = "DELETE FROM client_servers WHERE client_id = ?";
constexpr std::string_view kInsertAssociation = "INSERT INTO client_servers (client_id, server_id) VALUES (?, ?)";

}  // namespace

// Resolves the client, reads its server ids as stored and turns them into listed ids, all in one
// job on one connection. The job holds its own copy of client_id because the error text needs it
// after the wait.
async::Task<Result<std::vector<std::string>>> SqliteGatewayDb::get_server_ids_for_client(std::string client_id) {
  auto pool = pool_;
  auto job = [client_id](Connection& c) -> sqlite::DbResult<std::vector<std::string>> {
    auto client = db::adopt_listed_client_id(c, client_id);
    if (!client) return unexpected(std::move(client.error()));
    auto ids = db::fetch_all(c, db::kServerIdsForClient, [](sqlite::Row& row) { return row.stored_text(0); }, *client);
    if (!ids) return ids;
    // Each as the servers are listed.
    db::IdListing listing(db::IdTable::kServers);
    // The ids are rewritten in place through the reference. One failure gives up the whole list,
    // so a caller gets no mixture of stored and listed ids.
    for (auto& id : *ids) {
      if (auto listed = listing.relist(c, id); !listed) return unexpected(std::move(listed.error()));
    }
    return ids;
  };
  auto ids = co_await pool->run(std::move(job));
  if (!ids) {
    co_return unexpected(GatewayError::db_query(
        fmt::format("Failed to fetch server IDs for client {}: {}", client_id, ids.error().to_string())));
  }
  co_return std::move(*ids);
}

namespace {

// The statements of a replacement, inside its transaction: the outcome that
// the transaction's end commits or rolls back.
async::Task<Result<void>> replace_client_servers(db::Transaction& transaction, std::string client_id,
                                                 std::vector<std::string> server_ids) {
  // The client's stored id, for every statement after it.
  auto clear = [client_id](Connection& c) -> sqlite::DbResult<std::optional<std::string>> {
    auto client = db::adopt_listed_client_id(c, client_id);
    if (!client) return client;
    // Only a failed statement stops here. A client that had no associations deletes zero rows and
    // goes on to the inserts.
    if (auto deleted = db::execute(c, kDeleteForClient, *client); !deleted) return unexpected(std::move(deleted.error()));
    return client;
  };
  // The resolved id leaves this first job as its result, so the inserts need not look the client
  // up again.
  auto client = co_await transaction.run(std::move(clear));
  if (!client) {
    co_return unexpected(GatewayError::db_query(fmt::format(
        "Failed to delete client-server associations for client {}: {}", client_id, client.error().to_string())));
  }
  // Each insert is a separate trip inside the same transaction, and the first failure ends the
  // loop. An empty list inserts nothing and leaves the client without servers. A repeated id is
  // not filtered out and reaches the INSERT twice.
  for (const auto& server_id : server_ids) {
    auto insert = [client = *client, server_id](Connection& c) -> sqlite::DbResult<std::int64_t> {
      auto server = db::stored_id(c, db::IdTable::kServers, server_id);
      if (!server) return unexpected(std::move(server.error()));
      return db::execute(c, kInsertAssociation, client, *server);
    };
    auto inserted = co_await transaction.run(std::move(insert));
    if (!inserted) {
      co_return unexpected(GatewayError::db_query(
          fmt::format("Failed to insert client-server association for client {} server {}: {}", client_id, server_id,
                      inserted.error().to_string())));
    }
  }
  co_return Result<void>();
}

}  // namespace

async::Task<Result<void>> SqliteGatewayDb::set_client_servers(std::string client_id,
                                                              std::vector<std::string> server_ids) {
  // An empty event stands for none to record, which lets both overloads share one path.
  EventAfter<void> none;
  co_return co_await set_client_servers(std::move(client_id), std::move(server_ids), std::move(none));
}

async::Task<Result<void>> SqliteGatewayDb::set_client_servers(std::string client_id,
                                                              std::vector<std::string> server_ids,
                                                              EventAfter<void> event) {
  auto transaction = co_await begin_transaction(event);
  if (!transaction) co_return unexpected(std::move(transaction.error()));
  // client_id is copied because the commit message below still needs it, while server_ids is not
  // used again and can be moved.
  auto statements = replace_client_servers(*transaction, client_id, std::move(server_ids));
  auto done = co_await std::move(statements);
  // A failed replacement does not return early: its outcome is handed over here, because the open
  // transaction has to be ended either way.
  co_return co_await end_transaction(*transaction, std::move(done),
                                     fmt::format("Failed to commit transaction for client {}", client_id),
                                     std::move(event));
}

}  // namespace qm::gateway
