// ServerRepository: the servers of the storage (gateway/db/storage.hpp, whose
// calling contract every operation here keeps).
// A server's stored text that is not UTF-8 (an older build's, or a hand
// edit's) is read with U+FFFD in place of its bad bytes; its id is listed as
// gateway/db/listed_ids.hpp says, and every operation here, the
// associations' too, takes a server's id as it is listed.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/db/event_repository.hpp"
#include "gateway/error.hpp"
#include "gateway/model/server_form.hpp"
#include "gateway/model/server_record.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qm::gateway {

class ServerRepository {
 public:
  virtual ~ServerRepository() = default;

  // Every stored server; rows that cannot be read as a record are left out.
  virtual async::Task<Result<std::vector<ServerRecord>>> list_servers() = 0;
  // The same servers, in the same order and with the same rule, as one JSON
  // array of serialize_server_record texts, each server's stored discovery
  // handed on as it was stored: for listings that only hand the servers on.
  virtual async::Task<Result<std::string>> list_servers_json() = 0;
  // The servers associated with the client; none for an unknown client.
  virtual async::Task<Result<std::vector<ServerRecord>>> list_servers_for_client(std::string client_id) = 0;
  virtual async::Task<Result<ServerRecord>> get_server_by_id(std::string id) = 0;
  // The server and its associations, in one transaction.
  virtual async::Task<Result<void>> delete_server(std::string id) = 0;
  // The same, and then the event that `event` makes of the outcome, recorded
  // on the trip that ends the transaction, after it.
  virtual async::Task<Result<void>> delete_server(std::string id, EventAfter<void> event) = 0;
  // Updates the server with `id`, or creates one when absent; the saved id.
  virtual async::Task<Result<std::string>> upsert_server(std::optional<std::string> id, ServerFormData form) = 0;
  // The same, and then the event that `event` makes of the outcome, recorded
  // on the same trip to the storage in a commit after the server's.
  virtual async::Task<Result<std::string>> upsert_server(std::optional<std::string> id, ServerFormData form,
                                                         EventAfter<std::string> event) = 0;
};

}  // namespace qm::gateway
