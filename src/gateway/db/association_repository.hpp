// AssociationRepository: which servers each client uses, in the storage
// (gateway/db/storage.hpp, whose calling contract every operation here
// keeps). Clients and servers are named by the ids they are listed under
// (gateway/db/listed_ids.hpp).
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/db/event_repository.hpp"
#include "gateway/error.hpp"

#include <string>
#include <vector>

namespace qm::gateway {

class AssociationRepository {
 public:
  virtual ~AssociationRepository() = default;

  // The ids as the servers are listed.
  virtual async::Task<Result<std::vector<std::string>>> get_server_ids_for_client(std::string client_id) = 0;
  // Replaces the client's associations by `server_ids`, in one transaction.
  virtual async::Task<Result<void>> set_client_servers(std::string client_id, std::vector<std::string> server_ids) = 0;
  // The same, and then the event that `event` makes of the outcome, recorded
  // on the trip that ends the transaction, after it.
  virtual async::Task<Result<void>> set_client_servers(std::string client_id, std::vector<std::string> server_ids,
                                                       EventAfter<void> event) = 0;
};

}  // namespace qm::gateway
