// The gateway's operations that remove and rename client records. They work
// on the database only: no configuration file, status or live connection is
// touched.
#pragma once

#include "core/async/runtime.hpp"
#include "gateway/error.hpp"
#include "gateway/gateway.hpp"
#include "gateway/model/client_records.hpp"

#include <memory>
#include <string>

namespace qm::gateway {

// Deletes the client (its associations go with it) and records
// "client.deleted" ("Client ID: {id}"); a failure is logged, not recorded.
async::Task<Result<void>> remove_client(const QuillMeshGateway& gateway, std::string id);

// Checks the name (2 to 50 bytes, untrimmed) before anything else, then
// renames the client. Records no event.
async::Task<Result<void>> update_client(const QuillMeshGateway& gateway, std::string id,
                                        ClientFormData form);

}  // namespace qm::gateway
