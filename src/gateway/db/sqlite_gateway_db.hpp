// The storage interface over our SQLite connection pool.
#pragma once

#include "gateway/db/credential_protector.hpp"
#include "gateway/db/pool.hpp"
#include "gateway/db/storage.hpp"

#include <memory>

namespace qm::gateway {

class SqliteGatewayDb final : public QuillMeshGatewayDB {
 public:
  SqliteGatewayDb(std::shared_ptr<db::ConnectionPool> pool, std::shared_ptr<const db::CredentialProtector> protector)
      : pool_(std::move(pool)), protector_(std::move(protector)) {}

  async::Task<Result<std::vector<ServerRecord>>> list_servers() override;
  async::Task<Result<std::string>> list_servers_json() override;
  async::Task<Result<std::vector<ServerRecord>>> list_servers_for_client(std::string client_id) override;
  async::Task<Result<ServerRecord>> get_server_by_id(std::string id) override;
  async::Task<Result<void>> delete_server(std::string id) override;
  async::Task<Result<std::string>> upsert_server(std::optional<std::string> id, ServerFormData form) override;

  async::Task<Result<std::vector<ClientRecord>>> list_clients() override;
  async::Task<Result<ClientRecord>> get_client(std::string id) override;
  async::Task<Result<std::vector<ClientTemplate>>> list_client_templates(std::string os) override;
  async::Task<Result<void>> delete_client(std::string id) override;
  async::Task<Result<void>> rename_client(std::string id, std::string name) override;
  async::Task<Result<void>> set_client_name_and_template(std::string id, std::string name,
                                                         std::string template_key) override;
  async::Task<Result<void>> insert_client(ClientRecord client) override;
  async::Task<Result<void>> set_client_status(std::string id, std::string status) override;

  async::Task<Result<std::vector<std::string>>> get_server_ids_for_client(std::string client_id) override;
  async::Task<Result<void>> set_client_servers(std::string client_id, std::vector<std::string> server_ids) override;

  async::Task<Result<std::vector<SystemEvent>>> list_events(std::optional<std::int64_t> limit,
                                                            std::optional<std::string> before_id) override;
  async::Task<Result<void>> insert_event(EventSource source, std::string event_type,
                                         std::optional<std::string> payload) override;

  async::Task<Result<std::vector<ServerTemplate>>> list_server_templates() override;
  async::Task<Result<ServerTemplate>> get_server_template(std::string key) override;

  async::Task<Result<std::optional<OAuthCredentials>>> load_oauth_credentials(std::string url_hash) override;
  async::Task<Result<void>> save_oauth_credentials(std::string url, OAuthCredentials credentials) override;
  async::Task<Result<void>> delete_oauth_credentials(std::string url_hash) override;

  const std::shared_ptr<db::ConnectionPool>& pool() const { return pool_; }

 private:
  std::shared_ptr<db::ConnectionPool> pool_;
  // Stands in for the platform's per-user data protection.
  std::shared_ptr<const db::CredentialProtector> protector_;
};

namespace db {
// The current UTC time in whole milliseconds since the Unix epoch.
double now_millis();
}  // namespace db

}  // namespace qm::gateway
