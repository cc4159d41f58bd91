// The storage interface: the one way in which the gateway and the desktop
// program read and write stored state. Six operation groups, one per table
// family, in this order: servers, clients (with client templates),
// client-server associations, events, server templates, OAuth credentials.
//
// Every operation is a lazily started task: calling it only packages the
// arguments; the work happens while the caller awaits it, on any thread. An
// operation that is abandoned (never awaited, or cancelled while it waits)
// leaves no partial change: the two that run a transaction, delete_server and
// set_client_servers, roll it back. An implementation is shared by many tasks
// at once and keeps no per-call state.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/model/client_records.hpp"
#include "gateway/model/oauth_credentials.hpp"
#include "gateway/model/server_form.hpp"
#include "gateway/model/server_record.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

class QuillMeshGatewayDB {
 public:
  virtual ~QuillMeshGatewayDB() = default;

  // --- ServerRepository
  // Every stored server; rows that cannot be read as a record are left out.
  virtual async::Task<Result<std::vector<ServerRecord>>> list_servers() = 0;
  // The same servers, in the same order and with the same rule, as one JSON
  // array of serialize_server_record texts: for listings that only hand the
  // servers on, and should not hold every record at once.
  virtual async::Task<Result<std::string>> list_servers_json() = 0;
  // The servers associated with the client; none for an unknown client.
  virtual async::Task<Result<std::vector<ServerRecord>>> list_servers_for_client(std::string client_id) = 0;
  virtual async::Task<Result<ServerRecord>> get_server_by_id(std::string id) = 0;
  // The server and its associations, in one transaction.
  virtual async::Task<Result<void>> delete_server(std::string id) = 0;
  // Updates the server with `id`, or creates one when absent; the saved id.
  virtual async::Task<Result<std::string>> upsert_server(std::optional<std::string> id, ServerFormData form) = 0;

  // --- ClientRepository
  virtual async::Task<Result<std::vector<ClientRecord>>> list_clients() = 0;
  virtual async::Task<Result<ClientRecord>> get_client(std::string id) = 0;
  // Templates of "macos", "windows" or "linux".
  virtual async::Task<Result<std::vector<ClientTemplate>>> list_client_templates(std::string os) = 0;
  virtual async::Task<Result<void>> delete_client(std::string id) = 0;
  virtual async::Task<Result<void>> rename_client(std::string id, std::string name) = 0;
  // Sets the name and the template key together, as detection finds them;
  // the key must name a client template.
  virtual async::Task<Result<void>> set_client_name_and_template(std::string id, std::string name,
                                                                 std::string template_key) = 0;
  virtual async::Task<Result<void>> insert_client(ClientRecord client) = 0;
  // "Detected", "Configured" or "Error".
  virtual async::Task<Result<void>> set_client_status(std::string id, std::string status) = 0;

  // --- AssociationRepository
  virtual async::Task<Result<std::vector<std::string>>> get_server_ids_for_client(std::string client_id) = 0;
  // Replaces the client's associations by `server_ids`, in one transaction.
  virtual async::Task<Result<void>> set_client_servers(std::string client_id, std::vector<std::string> server_ids) = 0;

  // --- EventRepository
  // Newest first; `limit` absent means 50, a negative one no limit; the next
  // page starts below `before_id`.
  virtual async::Task<Result<std::vector<SystemEvent>>> list_events(std::optional<std::int64_t> limit,
                                                                    std::optional<std::string> before_id) = 0;
  // Records an event under a new time-ordered id.
  virtual async::Task<Result<void>> insert_event(EventSource source, std::string event_type,
                                                 std::optional<std::string> payload) = 0;

  // --- ServerTemplateRepository
  // Ordered by name.
  virtual async::Task<Result<std::vector<ServerTemplate>>> list_server_templates() = 0;
  virtual async::Task<Result<ServerTemplate>> get_server_template(std::string key) = 0;

  // --- OAuthCredentialsRepository (keyed by url_hash of the server URL)
  // Absent when nothing usable is stored for the hash.
  virtual async::Task<Result<std::optional<OAuthCredentials>>> load_oauth_credentials(std::string url_hash) = 0;
  virtual async::Task<Result<void>> save_oauth_credentials(std::string url, OAuthCredentials credentials) = 0;
  // Succeeds whether or not a row was there.
  virtual async::Task<Result<void>> delete_oauth_credentials(std::string url_hash) = 0;
};

}  // namespace qm::gateway
