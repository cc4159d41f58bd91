// The store: the six repositories of the storage (storage.hpp) over our
// SQLite connection pool, one implementation file per repository
// (server_repository.cpp, client_repository.cpp, ...). Built once, by
// database setup (setup.hpp), and held by the gateway.
#pragma once

#include "gateway/db/credential_protector.hpp"
#include "gateway/db/pool.hpp"
#include "gateway/db/storage.hpp"
#include "gateway/db/transaction.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace qm::gateway {

class SqliteGatewayDb final : public QuillMeshGatewayDB {
 public:
  SqliteGatewayDb(std::shared_ptr<db::ConnectionPool> pool, std::shared_ptr<const db::CredentialProtector> protector)
      : pool_(std::move(pool)), protector_(std::move(protector)) {}

  // ServerRepository (server_repository.cpp)
  async::Task<Result<std::vector<ServerRecord>>> list_servers() override;
  async::Task<Result<std::string>> list_servers_json() override;
  async::Task<Result<std::vector<ServerRecord>>> list_servers_for_client(std::string client_id) override;
  async::Task<Result<ServerRecord>> get_server_by_id(std::string id) override;
  async::Task<Result<void>> delete_server(std::string id) override;
  async::Task<Result<void>> delete_server(std::string id, EventAfter<void> event) override;
  async::Task<Result<std::string>> upsert_server(std::optional<std::string> id, ServerFormData form) override;
  async::Task<Result<std::string>> upsert_server(std::optional<std::string> id, ServerFormData form,
                                                 EventAfter<std::string> event) override;

  // ClientRepository (client_repository.cpp)
  async::Task<Result<std::vector<ClientRecord>>> list_clients() override;
  async::Task<Result<ClientRecord>> get_client(std::string id) override;
  async::Task<Result<std::vector<ClientTemplate>>> list_client_templates(std::string os) override;
  async::Task<Result<void>> delete_client(std::string id) override;
  async::Task<Result<void>> delete_client(std::string id, EventAfter<void> event) override;
  async::Task<Result<void>> rename_client(std::string id, std::string name) override;
  async::Task<Result<void>> set_client_name_and_template(std::string id, std::string name,
                                                         std::string template_key) override;
  async::Task<Result<void>> insert_client(ClientRecord client) override;
  async::Task<Result<void>> set_client_status(std::string id, std::string status) override;

  // AssociationRepository (association_repository.cpp)
  async::Task<Result<std::vector<std::string>>> get_server_ids_for_client(std::string client_id) override;
  async::Task<Result<void>> set_client_servers(std::string client_id, std::vector<std::string> server_ids) override;
  async::Task<Result<void>> set_client_servers(std::string client_id, std::vector<std::string> server_ids,
                                               EventAfter<void> event) override;

  // EventRepository (event_repository.cpp)
  async::Task<Result<std::vector<SystemEvent>>> list_events(std::optional<std::int64_t> limit,
                                                            std::optional<std::string> before_id) override;
  async::Task<Result<void>> insert_event(EventSource source, std::string event_type,
                                         std::optional<std::string> payload) override;

  // ServerTemplateRepository (server_template_repository.cpp)
  async::Task<Result<std::vector<ServerTemplate>>> list_server_templates() override;
  async::Task<Result<ServerTemplate>> get_server_template(std::string key) override;

  // OAuthCredentialsRepository (oauth_credentials_repository.cpp)
  async::Task<Result<std::optional<OAuthCredentials>>> load_oauth_credentials(std::string url_hash) override;
  async::Task<Result<void>> save_oauth_credentials(std::string url, OAuthCredentials credentials) override;
  async::Task<Result<void>> delete_oauth_credentials(std::string url_hash) override;

 private:
  // Records the event on `connection` as insert_event records it, the
  // failure logged and otherwise dropped; none records nothing
  // (event_repository.cpp).
  static void record_on(sqlite::Connection& connection, std::optional<NewEvent> event);
  // The same on a trip of its own, for a change that never reached a
  // connection.
  async::Task<void> record_alone(std::optional<NewEvent> event);
  // Begins a transaction; when none begins, that failure, its event
  // recorded on a trip of its own.
  async::Task<Expected<db::Transaction, GatewayError>> begin_transaction(const EventAfter<void>& event);
  // Ends the transaction and records the event of its outcome on one trip:
  // COMMIT when `outcome` is a success (a failed COMMIT becomes
  // db_transaction("{commit_failure}: {SQLite's error}")), ROLLBACK
  // otherwise; then the event, outside the transaction.
  static async::Task<Result<void>> end_transaction(db::Transaction& transaction, Result<void> outcome,
                                                   std::string commit_failure, EventAfter<void> event);

  // Constant after construction.
  const std::shared_ptr<db::ConnectionPool> pool_;
  // Stands in for the platform's per-user data protection.
  const std::shared_ptr<const db::CredentialProtector> protector_;
  // The length of the last JSON listing of servers, shared with the listing
  // jobs (which may outlive the store); the next listing reserves that room
  // with a margin at once: growing a large listing step by step copies it
  // again and again, and past a few MiB each step takes fresh pages from the
  // system.
  const std::shared_ptr<std::atomic<std::size_t>> listing_size_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace qm::gateway
