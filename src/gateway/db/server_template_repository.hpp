// ServerTemplateRepository: the ready-made server definitions of the storage
// (gateway/db/storage.hpp, whose calling contract every operation here
// keeps), read only.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/model/client_records.hpp"

#include <string>
#include <vector>

namespace qm::gateway {

class ServerTemplateRepository {
 public:
  virtual ~ServerTemplateRepository() = default;

  // Ordered by name.
  virtual async::Task<Result<std::vector<ServerTemplate>>> list_server_templates() = 0;
  virtual async::Task<Result<ServerTemplate>> get_server_template(std::string key) = 0;
};

}  // namespace qm::gateway
