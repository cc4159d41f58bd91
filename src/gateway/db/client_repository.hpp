// ClientRepository: the detected client applications and the client
// templates of the storage (gateway/db/storage.hpp, whose calling contract
// every operation here keeps).
// A client's stored text that is not UTF-8 (an older build's, or a hand
// edit's) is read with U+FFFD in place of its bad bytes, and every operation
// on one client takes its id as it is listed (gateway/db/listed_ids.hpp: the
// first such operation stores the listed id in place of the bad one).
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/db/event_repository.hpp"
#include "gateway/error.hpp"
#include "gateway/model/client_records.hpp"

#include <string>
#include <vector>

namespace qm::gateway {

class ClientRepository {
 public:
  virtual ~ClientRepository() = default;

  virtual async::Task<Result<std::vector<ClientRecord>>> list_clients() = 0;
  virtual async::Task<Result<ClientRecord>> get_client(std::string id) = 0;
  // Templates of "macos", "windows" or "linux".
  virtual async::Task<Result<std::vector<ClientTemplate>>> list_client_templates(std::string os) = 0;
  virtual async::Task<Result<void>> delete_client(std::string id) = 0;
  // The same, and then the event that `event` makes of the outcome, recorded
  // on the same trip to the storage in a commit after the deletion's.
  virtual async::Task<Result<void>> delete_client(std::string id, EventAfter<void> event) = 0;
  virtual async::Task<Result<void>> rename_client(std::string id, std::string name) = 0;
  // Sets the name and the template key together, as detection finds them;
  // the key must name a client template.
  virtual async::Task<Result<void>> set_client_name_and_template(std::string id, std::string name,
                                                                 std::string template_key) = 0;
  virtual async::Task<Result<void>> insert_client(ClientRecord client) = 0;
  // "Detected", "Configured" or "Error".
  virtual async::Task<Result<void>> set_client_status(std::string id, std::string status) = 0;
};

}  // namespace qm::gateway
